// The sentences the demo application shows for the server's error texts:
// every text the API answers has its own, the sign-in form says the same for
// every refusal, and the raw text still reaches the console.

import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";
import { repoRoot } from "./server.mjs";

// As for share_target: a copy with the .mjs extension loads as a module.
const dir = mkdtempSync(join(tmpdir(), "messages-"));
const copy = join(dir, "messages.mjs");
writeFileSync(copy, readFileSync(join(repoRoot, "web", "js", "messages.js")));
const { explain } = await import(copy);
after(() => rmSync(dir, { recursive: true, force: true }));

const logged = [];
console.warn = (text) => logged.push(text);

function apiError(status, message) {
  return Object.assign(new Error(message), { status });
}

test("every error text of the API reads as a sentence", async (t) => {
  const cases = [
    [403, "no user role among CLIENT is in allowed roles ([ADMIN])", "Only administrators manage users. Ask one if an account needs changing."],
    [400, "XSRF protection triggered", "The page lost its security token. Reload it and try again."],
    [403, "token is read only", "This link is for reading only."],
    [403, "token restricted to url: localhost/users/", "This link opens another address only."],
    [401, "token expired", "Your session has ended. Please sign in again."],
    [401, "could not extract token", "Your session has ended. Please sign in again."],
    [401, "failed to decrypt token", "Your session has ended. Please sign in again."],
    [401, "failed to unbase64 token", "Your session has ended. Please sign in again."],
    [500, "user could not be got from context", "The server could not tell who you are. Please sign in again."],
    [400, "login already exists", "That login is taken. Choose another one."],
    [400, "passwords cannot be blank", "A new user needs a password."],
    [400, "password is longer than 72 bytes", "The password is too long: at most 72 bytes."],
    [400, "password contains a NUL byte", "The password cannot contain a NUL character."],
    [404, "id does not exist", "That user no longer exists."],
    [404, "user not found", "That user no longer exists."],
    [400, "please provide an user index", "No user was named in the request."],
    [400, "Please provide an ID", "No user was named in the request."],
    [500, "Error on loading user", "The server could not read its list of users."],
    [400, "url cannot be empty", "Enter the address to share."],
    [400, "lifespan is out of range", "That number of days is out of range."],
    [405, "method not allowed", "The server does not allow this action here."],
    [400, "invalid character 'x' looking for beginning of value", "The server could not read what was sent."],
    [400, "unexpected EOF", "The server could not read what was sent."],
    [400, "json: cannot unmarshal string into Go value", "The server could not read what was sent."],
    // Texts not listed: the status tells.
    [413, "http: request body too large", "What was sent is too large."],
    [429, "slow down", "Too many attempts. Wait a little and try again."],
    [503, "busy", "The server is busy. Try again in a moment."],
    [404, "404 page not found", "The server has nothing at that address."],
    [500, "database is locked", "The server met an error. Try again later."],
    [400, "something new", "The server refused this request."],
  ];
  for (const [status, raw, want] of cases) {
    await t.test(raw, () => {
      logged.length = 0;
      assert.equal(explain(apiError(status, raw)), want);
      assert.deepEqual(logged, [`tessera: ${status}: ${raw}`], "the raw text goes to the console");
    });
  }
});

test("the sign-in form tells nothing about which logins exist", async (t) => {
  const cases = [
    [401, "user not found", "Wrong login or password."],
    [400, "password is longer than 72 bytes", "Wrong login or password."],
    [403, "anything else", "Wrong login or password."],
    // What is no refusal of the login keeps its own sentence.
    [429, "too many sign-ins", "Too many attempts. Wait a little and try again."],
    [500, "oops", "The server met an error. Try again later."],
  ];
  for (const [status, raw, want] of cases) {
    await t.test(`${status} ${raw}`, () => assert.equal(explain(apiError(status, raw), { signIn: true }), want));
  }
});

test("no answer at all", () => {
  assert.equal(explain(new TypeError("Failed to fetch")), "The server did not answer. Check that it is running and try again.");
});
