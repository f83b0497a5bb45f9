// Starts the real tessera binary in debug mode inside a throw-away working
// directory: a copy of web/, fresh development certificates, an empty users
// file and a data directory, on a free HTTPS port.

import { execFileSync, spawn } from "node:child_process";
import { cpSync, existsSync, mkdirSync, mkdtempSync, openSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { request } from "node:https";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");

// The debug mocks listen on these fixed ports.
export const MOCK_OAUTH2 = "http://localhost:8090";

export function serverBinary() {
  const candidates = [join(repoRoot, "build", "tessera"), join(repoRoot, "build", "src", "tessera")];
  const bin = process.env.TESSERA_BIN || candidates.find((c) => existsSync(c)) || candidates[0];
  if (!existsSync(bin)) {
    throw new Error(`tessera binary not found at ${bin}: build it first or set TESSERA_BIN`);
  }
  return resolve(bin);
}

function freePort() {
  return new Promise((resolvePort, reject) => {
    const srv = createServer();
    srv.unref();
    srv.on("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolvePort(port));
    });
  });
}

function makeCertificates(dir) {
  mkdirSync(dir, { recursive: true });
  execFileSync(
    "openssl",
    [
      "req", "-x509", "-nodes", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
      "-keyout", join(dir, "localhost.key"), "-out", join(dir, "localhost.crt"),
      "-days", "2", "-subj", "/CN=localhost",
      "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
    ],
    { stdio: "ignore" },
  );
}

function get(url) {
  return new Promise((resolveGet, reject) => {
    const req = request(url, { rejectUnauthorized: false, timeout: 2000 }, (res) => {
      res.resume();
      res.on("end", () => resolveGet(res.statusCode));
    });
    req.on("timeout", () => req.destroy(new Error("timeout")));
    req.on("error", reject);
    req.end();
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Starts the server; userInfo picks the mock's user-info route and so who
// the identity provider signs in ("/admininfo" makes an administrator).
export async function startServer({ userInfo = "/admininfo" } = {}) {
  const bin = serverBinary();
  const dir = mkdtempSync(join(tmpdir(), "tessera-browser-"));
  cpSync(join(repoRoot, "web"), join(dir, "web"), { recursive: true });
  makeCertificates(join(dir, "dev_certificates"));
  mkdirSync(join(dir, "configs"));
  writeFileSync(join(dir, "configs", "users.json"), "[]\n");
  mkdirSync(join(dir, "data"));

  const port = await freePort();
  const origin = `https://localhost:${port}`;
  const env = {
    ...process.env,
    HOSTNAME: "localhost",
    REDIRECT_URL: `${origin}/OAuth2Callback`,
    CLIENT_ID: "tessera-browser-test",
    CLIENT_SECRET: "browser-test-secret",
    AUTH_URL: `${MOCK_OAUTH2}/auth`,
    TOKEN_URL: `${MOCK_OAUTH2}/token`,
    USERINFO_URL: `${MOCK_OAUTH2}${userInfo}`,
    LOGOUT_URL: `${MOCK_OAUTH2}/logout`,
    ADMIN_GROUP: "ADMINS",
    CLIENT_GROUP: "USERS",
    ADMIN_ROLE: "ADMIN",
  };
  const logPath = join(dir, "server.log");
  const out = openSync(logPath, "a");
  const child = spawn(bin, ["-debug", "-https_port", String(port)], {
    cwd: dir,
    env,
    stdio: ["ignore", out, out],
  });
  let exited = null;
  child.on("exit", (code, signal) => {
    exited = { code, signal };
  });

  const server = {
    origin,
    port,
    dir,
    log: () => (existsSync(logPath) ? readFileSync(logPath, "utf8") : ""),
    async stop({ keep = false } = {}) {
      if (!exited) {
        const done = new Promise((r) => child.once("exit", r));
        child.kill("SIGTERM");
        const killer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await done;
        clearTimeout(killer);
      }
      if (!keep) rmSync(dir, { recursive: true, force: true });
    },
  };

  const deadline = Date.now() + 30000;
  for (;;) {
    if (exited) {
      const log = server.log();
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`tessera exited (${JSON.stringify(exited)}) before answering:\n${log}`);
    }
    try {
      if ((await get(`${origin}/`)) === 200) return server;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline) {
      await server.stop({ keep: true });
      throw new Error(`tessera did not answer on ${origin} within 30 s; log:\n${server.log()}`);
    }
    await sleep(150);
  }
}
