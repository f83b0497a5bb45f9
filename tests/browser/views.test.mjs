// Every view of the demo application at desktop and at phone width: a
// picture of each for review (screenshots/views/), an axe-core scan with no
// serious or critical violation, and at phone width a layout that fits the
// screen. Then signing in, adding a user and deleting one with the keyboard
// alone.

import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join } from "node:path";
import { after, before, describe, test } from "node:test";
import { launch, newContext, screenshotDir } from "./browser.mjs";
import { startServer } from "./server.mjs";

const WAIT = { timeout: 15000 };
const viewsDir = join(screenshotDir, "views");
const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");

const WIDTHS = [
  { name: "desktop", viewport: { width: 1280, height: 800 } },
  { name: "phone", viewport: { width: 375, height: 667 } },
];

const PLAIN_USER = { login: "carol", password: "Carol-password-1", role: "CLIENT", displayName: "Carol" };

let server;
let browser;
const axeReport = {};

before(async () => {
  server = await startServer({ userInfo: "/admininfo" });
  browser = await launch();
  mkdirSync(viewsDir, { recursive: true });
});

after(async () => {
  writeFileSync(join(viewsDir, "axe.json"), `${JSON.stringify(axeReport, null, 2)}\n`);
  if (browser) await browser.close();
  if (server) await server.stop();
});

async function newPage(viewport) {
  const context = await newContext(browser);
  const page = await context.newPage();
  await page.setViewportSize(viewport);
  return { context, page };
}

// Runs axe-core in the page (evaluated through the driver, so the page's own
// content security policy does not apply to it) and keeps every finding.
async function scan(page, key) {
  await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { resultTypes: ["violations"] });
    return result.violations.map((v) => ({
      id: v.id,
      impact: v.impact,
      help: v.help,
      nodes: v.nodes.map((n) => n.target.join(" ")),
    }));
  });
  axeReport[key] = violations;
  return violations.filter((v) => v.impact === "serious" || v.impact === "critical");
}

// What a phone's screen must hold: nothing wider than the screen, a header
// as wide as the screen, "Sign out" on one line.
async function fitsTheScreen(page) {
  return page.evaluate(() => {
    const width = window.innerWidth;
    const out = [];
    if (document.documentElement.scrollWidth > width) {
      out.push(`the page is ${document.documentElement.scrollWidth}px wide on a ${width}px screen`);
    }
    const bar = document.querySelector(".bar").getBoundingClientRect();
    if (Math.round(bar.width) !== width) out.push(`the header is ${bar.width}px wide`);
    const logout = document.getElementById("logout");
    if (logout.offsetParent !== null) {
      const range = document.createRange();
      range.selectNodeContents(logout);
      const lines = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
      if (lines.size !== 1) out.push(`"Sign out" takes ${lines.size} lines`);
    }
    for (const el of document.querySelectorAll("#view *")) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.right > width + 1) {
        out.push(`${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ""} ends at ${Math.round(r.right)}px`);
        break;
      }
    }
    return out;
  });
}

async function signInWithPassword(page, { login, password }) {
  const form = page.locator("#login-form");
  await form.locator('[name="login"]').fill(login);
  await form.locator('[name="password"]').fill(password);
  await form.locator('button[type="submit"]').click();
  await page.locator("#me").waitFor(WAIT);
}

// Adds a user through the API from a page where an administrator is signed in.
async function addUser(page, user) {
  const status = await page.evaluate(async (body) => {
    const who = await (await fetch("/api/common/WhoAmI")).json();
    const res = await fetch("/api/admin/users/", {
      method: "POST",
      headers: { "Content-Type": "application/json", "XSRF-TOKEN": who.xsrftoken },
      body: JSON.stringify(body),
    });
    return res.status;
  }, user);
  assert.equal(status, 200, `adding ${user.login}`);
}

for (const width of WIDTHS) {
  describe(`every view at ${width.name} width`, { timeout: 300000 }, () => {
    let context;
    let page;
    let plain;

    before(async () => {
      ({ context, page } = await newPage(width.viewport));
    });
    after(async () => {
      await context?.close();
      await plain?.context.close();
    });

    // Each view: how to reach it from the one before, and what shows it is drawn.
    const views = [
      {
        name: "sign-in",
        title: "Sign in · tessera",
        open: async () => page.goto(`${server.origin}/`),
        ready: "#login-form",
      },
      {
        name: "me",
        title: "Me · tessera",
        open: async () => {
          await page.locator("#oauth2-login").click();
          await page.waitForURL(`${server.origin}/`, WAIT);
        },
        ready: "#me",
        current: "/",
      },
      {
        name: "users",
        title: "Users · tessera",
        open: async () => {
          // Both widths share one server: the first one adds the user.
          if (width === WIDTHS[0]) await addUser(page, PLAIN_USER);
          await page.locator("#nav-users").click();
        },
        ready: '#users-table tr[data-login="carol"]',
        current: "/users",
        check: async () => {
          // Below the breakpoint every user is a card: labelled cells, one under the other.
          const cell = page.locator('#users-table tr[data-login="carol"] td[data-label="Login"]');
          const label = await cell.evaluate((td) => getComputedStyle(td, "::before").content);
          assert.equal(label, width.name === "phone" ? '"Login"' : "none");
        },
      },
      {
        name: "users-editing",
        title: "Users · tessera",
        open: async () => page.locator('#users-table tr[data-login="carol"] [data-action="edit"]').click(),
        ready: "#user-form button.secondary:not([hidden])",
        current: "/users",
      },
      {
        name: "share",
        title: "Share a link · tessera",
        open: async () => page.locator('#nav a[href="/share"]').click(),
        ready: "#share-form",
        current: "/share",
      },
      {
        name: "share-result",
        title: "Share a link · tessera",
        open: async () => {
          await page.locator('#share-form [name="sharedfor"]').fill("auditor");
          await page.locator('#share-form button[type="submit"]').click();
        },
        ready: "#share-link",
        current: "/share",
      },
      {
        name: "not-found",
        title: "Not found · tessera",
        open: async () => page.goto(`${server.origin}/no/such/view`),
        ready: "#view h1",
      },
      {
        name: "users-refused",
        title: "Users · tessera",
        open: async () => {
          plain = await newPage(width.viewport);
          page = plain.page;
          await page.goto(`${server.origin}/`);
          await signInWithPassword(page, PLAIN_USER);
          await page.goto(`${server.origin}/users`);
        },
        ready: "#users p.muted:not([hidden])",
        current: "/users",
      },
    ];

    for (const view of views) {
      test(view.name, { timeout: 60000 }, async (t) => {
        await view.open();
        await page.locator(view.ready).first().waitFor(WAIT);
        await page.screenshot({ path: join(viewsDir, `${width.name}-${view.name}.png`), fullPage: true });

        assert.equal(await page.title(), view.title);
        if (view.current) {
          const current = await page.locator('#nav a[aria-current="page"]').getAttribute("href");
          assert.equal(current, view.current);
        }
        const serious = await scan(page, `${width.name} ${view.name}`);
        t.diagnostic(`axe-core: ${axeReport[`${width.name} ${view.name}`].length} violation(s) of any impact`);
        assert.deepEqual(serious, [], "serious or critical axe-core violations");
        if (width.name === "phone") assert.deepEqual(await fitsTheScreen(page), []);
        if (view.check) await view.check();
        assert.deepEqual(context.problems, [], "the page reported problems");
        if (plain) assert.deepEqual(plain.context.problems, [], "the page reported problems");
      });
    }
  });
}

describe("keyboard only, at phone width", { timeout: 300000 }, () => {
  const ADMIN = { login: "kay", password: "Kay-keyboard-9", role: "ADMIN" };
  let context;
  let page;

  before(async () => {
    // An administrator with a password, made by the identity provider's one.
    const setup = await newPage({ width: 1280, height: 800 });
    await setup.page.goto(`${server.origin}/`);
    await setup.page.locator("#oauth2-login").click();
    await setup.page.locator("#me").waitFor(WAIT);
    await addUser(setup.page, ADMIN);
    await setup.context.close();
    ({ context, page } = await newPage({ width: 375, height: 667 }));
  });
  after(async () => context?.close());

  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return el ? el.getAttribute("aria-label") || el.getAttribute("name") || el.textContent.trim() : "";
    });

  // Presses Tab until the focused element answers to name; the bound only
  // stops a page where it can never be reached.
  async function tabTo(name) {
    const seen = [];
    for (let i = 0; i < 40; i++) {
      await page.keyboard.press("Tab");
      const now = await focused();
      if (now === name) return;
      seen.push(now);
    }
    assert.fail(`Tab never reached "${name}"; it went through: ${seen.join(" | ")}`);
  }

  test("sign in with login, password and Enter", async () => {
    await page.goto(`${server.origin}/`);
    await page.locator("#login-form").waitFor(WAIT);
    // The login field has the focus from the start.
    assert.equal(await focused(), "login");
    await page.keyboard.type(ADMIN.login);
    await tabTo("password");
    await page.keyboard.type(ADMIN.password);
    await page.keyboard.press("Enter");
    await page.locator("#me").waitFor(WAIT);
    assert.equal(await page.locator("#who-login").innerText(), "kay");
  });

  test("add a user", async () => {
    await tabTo("Users");
    await page.keyboard.press("Enter");
    await page.locator('#users-table tr[data-login="kay"]').waitFor(WAIT);
    await tabTo("login");
    await page.keyboard.type("kim");
    await tabTo("password");
    await page.keyboard.type("Kim-keyboard-2");
    await tabTo("roleChoice");
    // The role stays CLIENT; Enter in a field submits the form.
    await tabTo("displayName");
    await page.keyboard.type("Kim");
    await page.keyboard.press("Enter");
    const row = page.locator('#users-table tr[data-login="kim"]');
    await row.waitFor(WAIT);
    assert.match(await page.locator("#view .status.ok").innerText(), /^User kim added as number \d+\.$/);
    assert.equal(await row.locator('td[data-label="Role"]').innerText(), "CLIENT");
  });

  test("delete a user, asked once more", async () => {
    await page.locator("#users h1").focus();
    await tabTo("Delete kim");
    await page.keyboard.press("Enter");
    // The same button now asks; Cancel would be the next stop.
    assert.equal(await focused(), "Really delete kim?");
    await page.keyboard.press("Enter");
    await page.locator('#users-table tr[data-login="kim"]').waitFor({ state: "detached", ...WAIT });
    assert.equal(await page.locator("#view .status.ok").innerText(), "User kim deleted.");
    assert.deepEqual(context.problems, [], "the page reported problems");
  });
});

test("the favicon is served", async () => {
  const context = await newContext(browser);
  const page = await context.newPage();
  const answer = await page.goto(`${server.origin}/favicon.ico`);
  assert.equal(answer.status(), 200);
  assert.equal((await answer.body()).subarray(0, 4).toString("hex"), "00000100", "an ICO file");
  await context.close();
});
