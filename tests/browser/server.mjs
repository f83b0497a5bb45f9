// Starts the real tessera binary in debug mode inside a throw-away working
// directory: a copy of web/, fresh development certificates, an empty users
// file and a data directory, on an HTTPS port that it is seen to hold.

import { execFileSync, spawn } from "node:child_process";
import {
  cpSync,
  existsSync,
  mkdirSync,
  mkdtempSync,
  openSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  rmSync,
  writeFileSync,
} from "node:fs";
import { request } from "node:https";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

export const repoRoot = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");

// The debug mocks listen on these fixed ports.
export const MOCK_OAUTH2 = "http://localhost:8090";
const MOCK_PORTS = [8090, 8091];

export function serverBinary() {
  const candidates = [join(repoRoot, "build", "tessera"), join(repoRoot, "build", "src", "tessera")];
  const bin = process.env.TESSERA_BIN || candidates.find((c) => existsSync(c)) || candidates[0];
  if (!existsSync(bin)) {
    throw new Error(`tessera binary not found at ${bin}: build it first or set TESSERA_BIN`);
  }
  return resolve(bin);
}

// A port that was free a moment ago: anyone may take it before the server
// binds it, so startServer tries again on another one when it lost that race.
function candidatePort() {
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

// Who listens on a TCP port: "this" process pid, some "other" socket, or
// "none". A connection that succeeds could have reached someone else's server.
export function whoHolds(pid, port) {
  const holders = new Set();
  for (const table of ["/proc/net/tcp", "/proc/net/tcp6"]) {
    for (const line of readFileSync(table, "utf8").split("\n").slice(1)) {
      const f = line.trim().split(/\s+/);
      if (f.length < 10 || f[3] !== "0A") continue; // listening sockets only
      if (parseInt(f[1].split(":").pop(), 16) === port) holders.add(f[9]);
    }
  }
  if (holders.size === 0) return "none";
  // The descriptors are read after the tables: a socket opened in between is
  // then among them, and not taken for someone else's.
  try {
    for (const fd of readdirSync(`/proc/${pid}/fd`)) {
      try {
        const m = /^socket:\[(\d+)\]$/.exec(readlinkSync(`/proc/${pid}/fd/${fd}`));
        if (m && holders.has(m[1])) return "this";
      } catch {
        // closed meanwhile
      }
    }
  } catch {
    // the process is gone
  }
  return "other";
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
// logoutUrl, when given, is where the browser goes after signing out.
export async function startServer({ userInfo = "/admininfo", logoutUrl } = {}) {
  const bin = serverBinary();
  const dir = mkdtempSync(join(tmpdir(), "tessera-browser-"));
  cpSync(join(repoRoot, "web"), join(dir, "web"), { recursive: true });
  makeCertificates(join(dir, "dev_certificates"));
  mkdirSync(join(dir, "configs"));
  writeFileSync(join(dir, "configs", "users.json"), "[]\n");
  mkdirSync(join(dir, "data"));
  const logPath = join(dir, "server.log");
  const log = () => (existsSync(logPath) ? readFileSync(logPath, "utf8") : "");

  for (let race = 0; race < 20; race++) {
    const port = await candidatePort();
    const started = await startOnce({ bin, dir, port, logPath, log, userInfo, logoutUrl });
    if (started) return started;
    // The port was taken before the server bound it: another one.
  }
  const lastLog = log();
  rmSync(dir, { recursive: true, force: true });
  throw new Error(`every port picked was taken before tessera bound it:\n${lastLog}`);
}

async function startOnce({ bin, dir, port, logPath, log, userInfo, logoutUrl }) {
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
    ADMIN_GROUP: "ADMINS",
    CLIENT_GROUP: "USERS",
    ADMIN_ROLE: "ADMIN",
  };
  delete env.LOGOUT_URL;
  if (logoutUrl) env.LOGOUT_URL = logoutUrl;
  writeFileSync(logPath, "");
  const out = openSync(logPath, "a");
  const child = spawn(bin, ["-debug", "-https_port", String(port)], {
    cwd: dir,
    env,
    stdio: ["ignore", out, out],
  });
  let exited = null;
  const ended = new Promise((r) => child.once("exit", (code, signal) => r((exited = { code, signal }))));

  const server = {
    origin,
    port,
    dir,
    log,
    async stop({ keep = false } = {}) {
      if (!exited) {
        child.kill("SIGTERM");
        const killer = setTimeout(() => child.kill("SIGKILL"), 5000);
        await ended;
        clearTimeout(killer);
      }
      if (!keep) rmSync(dir, { recursive: true, force: true });
    },
  };

  // The limit only guards against a hang.
  const deadline = Date.now() + 120000;
  for (;;) {
    const holders = [port, ...MOCK_PORTS].map((p) => whoHolds(child.pid, p));
    if (exited) {
      if (/address already in use/.test(log())) return null;
      const text = log();
      rmSync(dir, { recursive: true, force: true });
      throw new Error(`tessera exited (${JSON.stringify(exited)}) before serving:\n${text}`);
    }
    const other = MOCK_PORTS.find((p, i) => holders[i + 1] === "other");
    if (other) {
      await server.stop();
      throw new Error(`port ${other} of the debug mocks is held by another process; stop it first`);
    }
    if (holders.every((h) => h === "this")) {
      try {
        if ((await get(`${origin}/`)) === 200) return server;
      } catch {
        // listening, not answering yet
      }
    }
    if (Date.now() > deadline) {
      await server.stop({ keep: true });
      throw new Error(`tessera did not serve on ${origin}; log:\n${log()}`);
    }
    await sleep(100);
  }
}
