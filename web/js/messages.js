// Sentences for people in place of the server's error texts. The server
// answers short technical phrases ("user not found", "no user role among
// CLIENT is in allowed roles ([ADMIN])"); the raw text goes to the console for
// whoever debugs, the page shows what it means.

const SESSION_ENDED = "Your session has ended. Please sign in again.";

// [test of the raw text, sentence]; the first match wins.
const TEXTS = [
  [/^no user role among .* is in allowed roles/, "Only administrators manage users. Ask one if an account needs changing."],
  [/^XSRF protection triggered$/, "The page lost its security token. Reload it and try again."],
  [/^token is read only$/, "This link is for reading only."],
  [/^token restricted to url/, "This link opens another address only."],
  [/^token expired$/, SESSION_ENDED],
  [/^(could not extract token|failed to (unbase64|decrypt|uncompress|unmarshall) token|message authentication failed|illegal base64 data|ciphertext too short)/, SESSION_ENDED],
  [/^user could not be got from context$/, "The server could not tell who you are. Please sign in again."],
  [/^login already exists$/, "That login is taken. Choose another one."],
  [/^passwords cannot be blank$/, "A new user needs a password."],
  [/^password is longer than 72 bytes$/, "The password is too long: at most 72 bytes."],
  [/^password contains a NUL byte$/, "The password cannot contain a NUL character."],
  [/^(id does not exist|user not found)$/, "That user no longer exists."],
  [/^(please provide an user index|Please provide an ID)$/, "No user was named in the request."],
  [/^Error on loading user$/, "The server could not read its list of users."],
  [/^url cannot be empty$/, "Enter the address to share."],
  [/^lifespan is out of range$/, "That number of days is out of range."],
  [/^method not allowed$/, "The server does not allow this action here."],
  [/^(invalid character|unexpected EOF|EOF$|json: )/, "The server could not read what was sent."],
];

// By status, for texts not listed above.
function byStatus(status) {
  if (status === 0) return "The server did not answer. Check that it is running and try again.";
  if (status === 413) return "What was sent is too large.";
  if (status === 429) return "Too many attempts. Wait a little and try again.";
  if (status === 503) return "The server is busy. Try again in a moment.";
  if (status === 404) return "The server has nothing at that address.";
  if (status >= 500) return "The server met an error. Try again later.";
  return "The server refused this request.";
}

// explain(err, { signIn }) gives the sentence for an error of the API (or of
// the network). On the sign-in form every refusal reads the same, so the page
// never tells which logins exist.
export function explain(err, { signIn = false } = {}) {
  const raw = String(err?.message ?? err ?? "");
  const status = typeof err?.status === "number" ? err.status : 0;
  console.warn(`tessera: ${status || "no answer"}: ${raw}`);
  if (signIn && status >= 400 && status < 500 && status !== 413 && status !== 429) {
    return "Wrong login or password.";
  }
  for (const [test, sentence] of TEXTS) {
    if (test.test(raw)) return sentence;
  }
  return byStatus(status);
}
