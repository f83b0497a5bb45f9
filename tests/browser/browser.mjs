// Debian's chromium driven by playwright-core, headless, with a fresh
// profile per launch. The machine's network is closed, so everything that
// would phone home is switched off.

import { accessSync, constants, mkdirSync } from "node:fs";
import { delimiter, dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

export const screenshotDir = join(dirname(fileURLToPath(import.meta.url)), "screenshots");

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(delimiter)) {
    for (const name of ["chromium", "chromium-browser"]) {
      const candidate = join(dir, name);
      try {
        accessSync(candidate, constants.X_OK);
        return candidate;
      } catch {
        // try the next one
      }
    }
  }
  throw new Error("chromium not found on PATH (set CHROMIUM to its path)");
}

export async function launch() {
  // launch() gives every browser its own empty --user-data-dir, and
  // Playwright adds --no-sandbox itself.
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: [
      "--headless",
      "--disable-gpu",
      "--disable-quic",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
    ],
  });
}

// A context that accepts the self-signed development certificate and
// collects what the page complains about (CSP violations show up here).
export async function newContext(browser) {
  const context = await browser.newContext({ ignoreHTTPSErrors: true });
  context.problems = [];
  context.on("page", (page) => watch(context, page));
  return context;
}

function watch(context, page) {
  page.on("pageerror", (err) => context.problems.push(`page error: ${err.message}`));
  page.on("console", (msg) => {
    const text = msg.text();
    if (msg.type() === "error" && /Content Security Policy|Refused to/i.test(text)) {
      context.problems.push(`console: ${text}`);
    }
    // Focus set through the autofocus attribute after the first one is ignored.
    if (/Autofocus processing was blocked/i.test(text)) context.problems.push(`console: ${text}`);
  });
}

function safeName(text) {
  return text.replace(/[^a-z0-9]+/gi, "-").replace(/^-|-$/g, "").toLowerCase();
}

// Saves one picture of every open page; called when a step fails.
export async function screenshotAll(browser, stepName) {
  mkdirSync(screenshotDir, { recursive: true });
  const saved = [];
  let n = 0;
  for (const context of browser.contexts()) {
    for (const page of context.pages()) {
      const path = join(screenshotDir, `${safeName(stepName)}-${n++}.png`);
      try {
        await page.screenshot({ path, fullPage: true, timeout: 5000 });
        saved.push(path);
      } catch {
        // a page that is closing cannot be pictured
      }
    }
  }
  return saved;
}
