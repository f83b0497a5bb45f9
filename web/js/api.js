// Calls to the server. Guarded API routes need the caller's XSRF token in the
// "XSRF-TOKEN" header whenever the sign-in cookie carries the identity; the
// token comes from WhoAmI and lives in memory only.

let xsrfToken = "";

export function setXsrfToken(token) {
  xsrfToken = token || "";
}

// ApiError carries the server's own error text; signedOut marks the guard's
// login page, which means the cookie is gone or expired.
export class ApiError extends Error {
  constructor(status, message, signedOut = false) {
    super(message);
    this.status = status;
    this.signedOut = signedOut;
  }
}

async function call(method, path, body) {
  const headers = { "XSRF-TOKEN": xsrfToken };
  const init = { method, headers, credentials: "same-origin", cache: "no-store" };
  if (body !== undefined) {
    headers["Content-Type"] = "application/json";
    init.body = JSON.stringify(body);
  }
  const res = await fetch(path, init);
  const text = await res.text();
  if (res.ok) return text;
  const html = (res.headers.get("Content-Type") || "").startsWith("text/html");
  if (res.status === 401 && html) {
    // The guard's page reads "error extracting token: <reason><meta …>".
    const reason = text
      .split("<meta")[0]
      .replace(/^error extracting token:\s*/, "")
      .trim();
    throw new ApiError(res.status, reason || "not signed in", true);
  }
  throw new ApiError(res.status, text.trim() || `${res.status} ${res.statusText}`);
}

async function callJSON(method, path, body) {
  const text = await call(method, path, body);
  return text.trim() === "" ? null : JSON.parse(text);
}

export function whoAmI() {
  return callJSON("GET", "/api/common/WhoAmI");
}

// A successful password sign-in only sets the cookie; the caller asks WhoAmI next.
export async function login(loginName, password) {
  await call("POST", "/Login", { login: loginName, password });
}

export function listUsers() {
  return callJSON("GET", "/api/admin/users/");
}

export function addUser(user) {
  return callJSON("POST", "/api/admin/users/", user);
}

export function updateUser(id, user) {
  return callJSON("PUT", `/api/admin/users/${encodeURIComponent(id)}`, user);
}

export async function deleteUser(id) {
  await call("DELETE", `/api/admin/users/${encodeURIComponent(id)}`);
}

// The answer body is the sealed token text itself.
export function share(request) {
  return call("POST", "/api/common/Share", request);
}
