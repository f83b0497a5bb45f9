// The demo application in a real browser against the real server: an
// administrator signs in through the mock identity provider and creates a
// user with a password; that user signs in with it, is refused the users
// page, and shares a read-only link that a fresh browser opens.

import assert from "node:assert/strict";
import { after, before, describe, test } from "node:test";
import { launch, newContext, screenshotAll } from "./browser.mjs";
import { startServer } from "./server.mjs";

const WAIT = { timeout: 15000 };
const FIRST_PASSWORD = "Wonder-land-42";
const NEW_PASSWORD = "Looking-glass-7";

describe("demo application", { timeout: 300000 }, () => {
  let server;
  let browser;
  let context;
  let page;
  let failedStep = "";

  // Each step builds on the ones before it; after a failure the rest are
  // skipped rather than failing for the same reason.
  function step(name, fn) {
    test(name, { timeout: 60000 }, async (t) => {
      if (failedStep) {
        t.skip(`after the failure of "${failedStep}"`);
        return;
      }
      try {
        await fn();
        if (context) assert.deepEqual(context.problems, [], "the page reported problems");
      } catch (err) {
        failedStep = name;
        const shots = browser ? await screenshotAll(browser, name) : [];
        if (shots.length) t.diagnostic(`screenshots: ${shots.join(", ")}`);
        if (server) t.diagnostic(`server log (tail):\n${server.log().split("\n").slice(-40).join("\n")}`);
        throw err;
      }
    });
  }

  const url = (path) => `${server.origin}${path}`;
  const status = () => page.locator("#view .status:not([hidden])");

  async function fillUser(values) {
    const form = page.locator("#user-form");
    for (const [name, value] of Object.entries(values)) {
      if (name === "role") await form.locator('[name="roleChoice"]').selectOption(value);
      else await form.locator(`[name="${name}"]`).fill(value);
    }
    await form.locator('button[type="submit"]').click();
  }

  async function submitShare({ target, sharedfor, days, readonly }) {
    await page.locator('#nav a[href="/share"]').click();
    await page.waitForURL(url("/share"), WAIT);
    const form = page.locator("#share-form");
    if (target) await form.locator('[name="url"]').fill(target);
    await form.locator('[name="sharedfor"]').fill(sharedfor);
    await form.locator('[name="lifespan"]').fill(String(days));
    await form.locator('[name="readonly"]').setChecked(readonly);
    await form.locator('button[type="submit"]').click();
  }

  async function shareLink(request) {
    await submitShare(request);
    const link = page.locator("#share-link");
    await link.waitFor(WAIT);
    return link.inputValue();
  }

  // Opens a share link in a browser context that has never signed in.
  async function openInFreshContext(link) {
    const fresh = await newContext(browser);
    try {
      const guest = await fresh.newPage();
      const res = await guest.goto(link);
      const body = await guest.locator("body").innerText();
      // A write through the same link, from the same fresh page.
      const write = await guest.evaluate(async (href) => {
        const r = await fetch(href, { method: "POST", body: "{}" });
        return { status: r.status, text: await r.text() };
      }, link);
      return { status: res.status(), body, write };
    } finally {
      await fresh.close();
    }
  }

  before(async () => {
    server = await startServer({ userInfo: "/admininfo" });
    browser = await launch();
    context = await newContext(browser);
    page = await context.newPage();
  });

  after(async () => {
    if (browser) await browser.close();
    if (server) await server.stop({ keep: Boolean(failedStep) });
  });

  step("the application runs under the server's content security policy", async () => {
    const res = await page.goto(url("/"));
    const policy = res.headers()["content-security-policy"] || "";
    const script = policy.split(";").find((d) => d.trim().startsWith("script-src")) || "";
    assert.match(script, /'self'/, policy);
    assert.doesNotMatch(script, /unsafe-inline|unsafe-eval/, policy);
    // The login view is drawn by the module script, so it ran under that policy.
    await page.locator("#login-form").waitFor(WAIT);
  });

  step("a guarded address without a sign-in sends the browser to the login view", async () => {
    await page.goto(url("/api/common/WhoAmI"));
    await page.waitForURL(url("/#login"), WAIT);
    await page.locator("#login-form").waitFor(WAIT);
    assert.equal(await page.locator("#nav").isVisible(), false);
  });

  step("an administrator signs in through the identity provider", async () => {
    await page.locator("#oauth2-login").click();
    await page.waitForURL(url("/"), WAIT);
    await page.locator("#me").waitFor(WAIT);
    assert.equal(await page.locator("#me-login").innerText(), "Ad MIN");
    assert.equal(await page.locator('[data-fact="Role"]').innerText(), "ADMIN");
    assert.equal(await page.locator('[data-fact="Manages users"]').innerText(), "yes, through the role");
    assert.equal(await page.locator("#nav-users").isVisible(), true);
  });

  step("the administrator creates a user with a password", async () => {
    await page.locator("#nav-users").click();
    await page.waitForURL(url("/users"), WAIT);
    await page.locator('#users-table tr[data-login="ADMIN"]').waitFor(WAIT);
    await fillUser({ login: "alice", password: FIRST_PASSWORD, role: "CLIENT", displayName: "Alice Liddell" });
    await page.locator('#users-table tr[data-login="alice"]').waitFor(WAIT);
    assert.match(await status().innerText(), /^User alice added as number \d+\.$/);
    const cells = await page.locator('#users-table tr[data-login="alice"] td').allInnerTexts();
    assert.equal(cells[2], "Alice Liddell");
    assert.equal(cells[4], "CLIENT");
  });

  step("refused additions are explained in words", async () => {
    const cases = [
      { name: "login taken", values: { login: "alice", password: "another-one", role: "CLIENT" }, want: "That login is taken. Choose another one." },
      { name: "no password", values: { login: "carol", password: "", role: "CLIENT" }, want: "A new user needs a password." },
    ];
    for (const c of cases) {
      await fillUser(c.values);
      const alert = page.locator('#view .status.error[role="alert"]');
      await alert.waitFor(WAIT);
      assert.equal(await alert.innerText(), c.want, c.name);
      assert.equal(await page.locator('#users-table tr[data-login="carol"]').count(), 0, c.name);
    }
  });

  step("the administrator edits and deletes users", async () => {
    // Edit: every text member is sent back, so the role must survive a name change.
    await page.locator('#users-table tr[data-login="alice"] [data-action="edit"]').click();
    assert.equal(await page.locator('#user-form [name="roleChoice"]').inputValue(), "CLIENT");
    await page.locator('#user-form [name="displayName"]').fill("Alice L.");
    await page.locator('#user-form [name="password"]').fill(NEW_PASSWORD);
    await page.locator('#user-form button[type="submit"]').click();
    await page.locator('#users-table tr[data-login="alice"] td:nth-child(3)', { hasText: "Alice L." }).waitFor(WAIT);
    const cells = await page.locator('#users-table tr[data-login="alice"] td').allInnerTexts();
    assert.equal(cells[4], "CLIENT");

    // Delete asks once more before it acts.
    await fillUser({ login: "bob", password: "bob-password", role: "CLIENT" });
    const bob = page.locator('#users-table tr[data-login="bob"]');
    await bob.waitFor(WAIT);
    await bob.locator('[data-action="delete"]').click();
    assert.equal(await bob.count(), 1, "one click must not delete");
    await bob.locator('[data-action="delete"]').click();
    await bob.waitFor({ state: "detached", ...WAIT });
    assert.equal(await status().innerText(), "User bob deleted.");

    // The administrator's own row has no Delete.
    const own = page.locator('#users-table tr[data-login="ADMIN"]');
    assert.equal(await own.locator('[data-action="delete"]').count(), 0);
    assert.equal(await own.locator('[data-action="edit"]').getAttribute("aria-label"), "Edit ADMIN");
  });

  step("a user without a role is saved only after a second confirmation", async () => {
    const form = page.locator("#user-form");
    await form.locator('[name="login"]').fill("nobody");
    await form.locator('[name="password"]').fill("nobody-password");
    await form.locator('[name="roleChoice"]').selectOption("other");
    await form.locator('[name="role"]').fill("");
    await form.locator('button[type="submit"]').click();
    const alert = page.locator('#view .status.error[role="alert"]');
    await alert.waitFor(WAIT);
    assert.match(await alert.innerText(), /^nobody will have no role/);
    assert.equal(await page.locator('#users-table tr[data-login="nobody"]').count(), 0, "asked, not saved");
    assert.equal(await form.locator('button[type="submit"]').innerText(), "Save without a role");
    await form.locator('button[type="submit"]').click();
    const row = page.locator('#users-table tr[data-login="nobody"]');
    await row.waitFor(WAIT);
    assert.equal((await row.locator("td").allInnerTexts())[4], "none");

    // A role typed in is kept as typed.
    await row.locator('[data-action="edit"]').click();
    await form.locator('[name="roleChoice"]').selectOption("other");
    await form.locator('[name="role"]').fill("AUDITOR");
    await form.locator('button[type="submit"]').click();
    await page.locator('#users-table tr[data-login="nobody"] td:nth-child(5)', { hasText: "AUDITOR" }).waitFor(WAIT);
  });

  step("a client-side route survives a reload", async () => {
    await page.reload();
    assert.equal(page.url(), url("/users"));
    await page.locator('#users-table tr[data-login="alice"]').waitFor(WAIT);
  });

  step("the administrator shares the users list for reading only", async () => {
    const link = await shareLink({ target: url("/api/admin/users/"), sharedfor: "auditor", days: 2, readonly: true });
    assert.ok(link.startsWith(url("/api/admin/users/?token=")), link);
    assert.equal(await page.locator("#share-opens").innerText(), url("/api/admin/users/"));
    assert.match(await page.locator("#share-access").innerText(), /^Read only/);
    assert.match(await page.locator("#share-expires").innerText(), /^in 2 days, /);
    const opened = await openInFreshContext(link);
    assert.equal(opened.status, 200, opened.body);
    const users = JSON.parse(opened.body);
    assert.ok(users.some((u) => u.login === "alice"), opened.body);
    assert.equal(opened.write.status, 403);
    assert.equal(opened.write.text, "token is read only\n");
  });

  step("a session that ends while the page is open leads back to the login view", async () => {
    await context.clearCookies();
    await submitShare({ sharedfor: "nobody", days: 1, readonly: true });
    const notice = page.locator('#login .status.error[role="alert"]');
    await notice.waitFor(WAIT);
    assert.equal(await notice.innerText(), "Your session has ended. Please sign in again.");
    assert.equal(page.url(), url("/share#login"));
    // Signing in again through the identity provider comes back to the same view.
    await page.locator("#oauth2-login").click();
    await page.waitForURL(url("/share"), WAIT);
    await page.locator("#share-form").waitFor(WAIT);
    assert.equal(await page.locator("#who-login").innerText(), "Ad MIN");
  });

  step("signing out ends the session and returns to the application", async () => {
    await page.locator("#logout").click();
    await page.waitForURL(url("/#login"), WAIT);
    await page.locator("#login-form").waitFor(WAIT);
    await page.goto(url("/users"));
    await page.waitForURL(url("/users#login"), WAIT);
    await page.locator("#login-form").waitFor(WAIT);
  });

  step("the new user signs in with the password", async () => {
    const form = page.locator("#login-form");
    const alert = page.locator('#login .status.error[role="alert"]');
    // A wrong password and an unknown login read the same.
    for (const [login, password] of [
      ["alice", FIRST_PASSWORD], // the edit above replaced the first password
      ["nobody-at-all", NEW_PASSWORD],
    ]) {
      await form.locator('[name="login"]').fill(login);
      await form.locator('[name="password"]').fill(password);
      await form.locator('button[type="submit"]').click();
      await alert.waitFor(WAIT);
      assert.equal(await alert.innerText(), "Wrong login or password.", login);
    }
    await form.locator('[name="login"]').fill("alice");

    await form.locator('[name="password"]').fill(NEW_PASSWORD);
    await form.locator('button[type="submit"]').click();
    await page.locator('[data-fact="Role"], #users').first().waitFor(WAIT);
  });

  step("the users page is refused to a user who is no administrator", async () => {
    // The sign-in kept the route asked for: /users.
    assert.equal(page.url(), url("/users"));
    const refused = page.locator("#users p.muted", { hasText: "Only administrators manage users." });
    await refused.waitFor(WAIT);
    assert.equal(await refused.innerText(), "Only administrators manage users. Your role is CLIENT.");
    assert.equal(await page.locator("#users-table").isVisible(), false);
    assert.equal(await page.locator("#nav-users").isVisible(), false);
    assert.equal(await page.locator("#who-login").innerText(), "alice");
  });

  step("the user shares who they are, and a fresh browser opens the link", async () => {
    const link = await shareLink({ sharedfor: "guest", days: 1, readonly: true });
    assert.ok(link.startsWith(url("/api/common/WhoAmI?token=")), link);
    const opened = await openInFreshContext(link);
    assert.equal(opened.status, 200, opened.body);
    const who = JSON.parse(opened.body);
    assert.equal(who.login, "alice_share_for_guest");
    assert.equal(who.sharinguserlogin, "guest");
    assert.equal(who.readonly, true);
    assert.equal(who.role, "CLIENT");
    assert.equal(opened.write.status, 403);
  });

  step("the share route survives a reload too", async () => {
    await page.reload();
    assert.equal(page.url(), url("/share"));
    await page.locator("#share-form").waitFor(WAIT);
    assert.equal(await page.locator("#who-login").innerText(), "alice");
  });
});
