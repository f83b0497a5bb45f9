// What a share token must name, and the link that carries it.
//
// The server compares a share token's URL with the host name (no port) and
// the escaped path that its access guard sees. In front of the common and
// admin routes the prefix is removed before the guard runs, so those paths
// are named without it; WhoAmI is guarded on its full path.

const STRIPPED_PREFIXES = ["/api/common/", "/api/admin/"];
const FULL_PATHS = new Set(["/api/common/WhoAmI"]);

// shareTarget("https://example.org:8443/api/admin/users/", base) gives
// { tokenUrl: "example.org/users/", link(token) → the URL with ?token=… }.
export function shareTarget(input, base) {
  const text = String(input ?? "").trim();
  if (text === "") throw new Error("url cannot be empty");
  let url;
  try {
    url = new URL(text, base);
  } catch {
    throw new Error(`not a URL: ${text}`);
  }
  if (url.protocol !== "https:" && url.protocol !== "http:") {
    throw new Error(`not a web address: ${text}`);
  }
  let path = url.pathname;
  if (!FULL_PATHS.has(path)) {
    const prefix = STRIPPED_PREFIXES.find((p) => path.startsWith(p));
    if (prefix) path = path.slice(prefix.length - 1);
  }
  return {
    tokenUrl: url.hostname + path,
    link(token) {
      const shared = new URL(url.href);
      shared.hash = "";
      shared.searchParams.set("token", token);
      return shared.href;
    },
  };
}
