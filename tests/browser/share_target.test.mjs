// The share form names a token's URL the way the server's access guard sees
// the path: without the prefix of the common and admin routes, but WhoAmI
// with its full path.

import assert from "node:assert/strict";
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { after, test } from "node:test";
import { repoRoot } from "./server.mjs";

// web/ has no package.json of its own, so node would read the browser
// module as CommonJS; a copy with the .mjs extension loads as a module.
const dir = mkdtempSync(join(tmpdir(), "share-target-"));
const copy = join(dir, "share_target.mjs");
writeFileSync(copy, readFileSync(join(repoRoot, "web", "js", "share_target.js")));
const { shareTarget } = await import(copy);
after(() => rmSync(dir, { recursive: true, force: true }));

const base = "https://localhost:8443/share";

test("token URLs and links", async (t) => {
  const cases = [
    { name: "admin list", input: "https://localhost:8443/api/admin/users/", tokenUrl: "localhost/users/", link: "https://localhost:8443/api/admin/users/?token=T" },
    { name: "admin one user", input: "/api/admin/users/7", tokenUrl: "localhost/users/7", link: "https://localhost:8443/api/admin/users/7?token=T" },
    { name: "common share", input: "/api/common/Share", tokenUrl: "localhost/Share", link: "https://localhost:8443/api/common/Share?token=T" },
    { name: "whoami keeps its path", input: "/api/common/WhoAmI", tokenUrl: "localhost/api/common/WhoAmI", link: "https://localhost:8443/api/common/WhoAmI?token=T" },
    { name: "data api unguarded", input: "/api/things/1", tokenUrl: "localhost/api/things/1", link: "https://localhost:8443/api/things/1?token=T" },
    { name: "not the admin subtree", input: "/api/administrator/x", tokenUrl: "localhost/api/administrator/x", link: "https://localhost:8443/api/administrator/x?token=T" },
    { name: "port and default port dropped", input: "https://example.org/api/admin/users/", tokenUrl: "example.org/users/", link: "https://example.org/api/admin/users/?token=T" },
    { name: "path stays escaped", input: "/api/admin/users/a b", tokenUrl: "localhost/users/a%20b", link: "https://localhost:8443/api/admin/users/a%20b?token=T" },
    { name: "query kept, fragment dropped", input: "/api/common/WhoAmI?x=1#frag", tokenUrl: "localhost/api/common/WhoAmI", link: "https://localhost:8443/api/common/WhoAmI?x=1&token=T" },
  ];
  for (const c of cases) {
    await t.test(c.name, () => {
      const target = shareTarget(c.input, base);
      assert.equal(target.tokenUrl, c.tokenUrl, c.name);
      assert.equal(target.link("T"), c.link, c.name);
    });
  }
});

test("the token is percent-encoded in the link", () => {
  // Sealed tokens are standard base64: "+" would turn into a space unencoded.
  const link = shareTarget("/api/common/WhoAmI", base).link("a+b/c==");
  assert.equal(new URL(link).searchParams.get("token"), "a+b/c==");
  assert.ok(link.endsWith("?token=a%2Bb%2Fc%3D%3D"), link);
});

test("unusable addresses are refused before asking the server", async (t) => {
  const cases = [
    { name: "empty", input: "  ", want: /url cannot be empty/ },
    { name: "other scheme", input: "ftp://localhost/api/common/WhoAmI", want: /not a web address/ },
    { name: "not a URL", input: "http://[", want: /not a URL/ },
  ];
  for (const c of cases) {
    await t.test(c.name, () => assert.throws(() => shareTarget(c.input, base), c.want, c.name));
  }
});
