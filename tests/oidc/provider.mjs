// A standard OpenID provider (the oidc-provider package) on a loopback port
// that the system picks. It prints "listening on PORT" once it serves.
//
// Its own login and consent pages are the package's development
// interactions: any login signs in as the account of that name. A few
// control routes under /_test/ let a test register its redirect addresses,
// rotate the signing keys, and make the token endpoint hand out ID tokens
// that a client must refuse.

import http from 'node:http';
import crypto from 'node:crypto';
import * as jose from 'jose';
import Provider from 'oidc-provider';

// Standard output carries the port line only: the test stops reading there.
for (const name of ['log', 'info', 'warn', 'debug']) console[name] = console.error;

const secret = 's3cret';
const clientIDs = { RS256: 'tessera-rs', ES256: 'tessera-es' };

// The accounts the tests sign in as: standard claims plus groups.
const accounts = {
  alice: { preferred_username: 'alice', name: 'Alice Admin', given_name: 'Alice', family_name: 'Admin',
           email: 'alice@example.test', groups: ['/staff/ADMINS', '/staff/OTHER_GROUP'] },
  bob: { preferred_username: 'bob', name: 'Bob User', given_name: 'Bob', family_name: 'User',
         email: 'bob@example.test', groups: ['USERS', 'OTHER_GROUP'] },
  carol: { preferred_username: 'carol', name: 'Carol Other', email: 'carol@example.test',
           groups: ['OTHER_GROUP'] },
  dave: { preferred_username: 'dave', name: 'Dave Directory', groups: 'CN=ADMINS,OU=Groups,DC=example' },
  erin: { name: 'Erin Mail', email: 'erin@example.test', groups: ['/org/team/USERS'] },
};

async function newKeys() {
  const rsa = await jose.generateKeyPair('RS256', { extractable: true });
  const ec = await jose.generateKeyPair('ES256', { extractable: true });
  const id = crypto.randomBytes(6).toString('hex');
  const rsaJwk = { ...(await jose.exportJWK(rsa.privateKey)), kid: `rsa-${id}`, alg: 'RS256', use: 'sig' };
  const ecJwk = { ...(await jose.exportJWK(ec.privateKey)), kid: `ec-${id}`, alg: 'ES256', use: 'sig' };
  return [rsaJwk, ecJwk];
}

let keys = await newKeys();  // signing keys first, older ones after them
let redirectURIs = ['https://localhost/OAuth2Callback'];
let logoutURIs = ['https://localhost/'];
let mode = 'normal';
const stats = { jwks: 0, token: 0, userinfo: 0 };
let provider;
let issuer;

// Re-signs an ID token the way a faulty or hostile token endpoint might.
async function tamper(idToken) {
  const header = jose.decodeProtectedHeader(idToken);
  const claims = jose.decodeJwt(idToken);
  const now = Math.floor(Date.now() / 1000);
  let signer = keys.find((k) => k.kid === header.kid);
  switch (mode) {
    case 'otherkey': {
      // Same key id and algorithm, but a key the provider never published.
      const other = await jose.generateKeyPair(header.alg, { extractable: true });
      signer = { ...(await jose.exportJWK(other.privateKey)), kid: header.kid };
      break;
    }
    case 'audience': claims.aud = 'someone-else'; break;
    case 'audiences': claims.aud = [claims.aud, 'someone-else']; delete claims.azp; break;
    case 'nonce': claims.nonce = 'not-the-nonce'; break;
    case 'expired': claims.iat = now - 7200; claims.exp = now - 3600; break;
    case 'issuer': claims.iss = 'http://issuer.invalid'; break;
    case 'unsigned': {
      const b64 = (o) => Buffer.from(JSON.stringify(o)).toString('base64url');
      return `${b64({ alg: 'none', kid: header.kid })}.${b64(claims)}.`;
    }
    default: return idToken;
  }
  const key = await jose.importJWK(signer, header.alg);
  return new jose.SignJWT(claims).setProtectedHeader({ alg: header.alg, kid: header.kid }).sign(key);
}

function build() {
  const p = new Provider(issuer, {
    clients: Object.entries(clientIDs).map(([alg, id]) => ({
      client_id: id,
      client_secret: secret,
      redirect_uris: redirectURIs,
      post_logout_redirect_uris: logoutURIs,
      response_types: ['code'],
      grant_types: ['authorization_code'],
      id_token_signed_response_alg: alg,
    })),
    jwks: { keys },
    // Proof key for code exchange is required, with S256 only.
    pkce: { required: () => true, methods: ['S256'] },
    scopes: ['openid', 'profile', 'email', 'groups'],
    claims: {
      openid: ['sub'],
      profile: ['name', 'given_name', 'family_name', 'preferred_username'],
      email: ['email'],
      groups: ['groups'],
    },
    ttl: { Interaction: 600, Session: 3600, Grant: 3600, AccessToken: 600, IdToken: 600 },
    cookies: { keys: ['tessera-oidc-test-cookie-key'] },
    features: { devInteractions: { enabled: true }, rpInitiatedLogout: { enabled: true } },
    async findAccount(ctx, sub) {
      return { accountId: sub, async claims() { return { sub, ...(accounts[sub] ?? {}) }; } };
    },
  });
  p.use(async (ctx, next) => {
    if (mode === 'discovery-down' && ctx.path === '/.well-known/openid-configuration') {
      ctx.status = 503;
      ctx.body = 'down for maintenance';
      return;
    }
    if (ctx.path === '/jwks') stats.jwks += 1;
    if (ctx.path === '/me') stats.userinfo += 1;
    await next();
    if (ctx.path === '/token' && ctx.body && ctx.body.id_token) {
      stats.token += 1;
      ctx.body = { ...ctx.body, id_token: await tamper(ctx.body.id_token) };
    }
  });
  return p;
}

async function readJSON(req) {
  let text = '';
  for await (const chunk of req) text += chunk;
  return text ? JSON.parse(text) : {};
}

function answer(res, value) {
  res.writeHead(200, { 'content-type': 'application/json' });
  res.end(JSON.stringify(value));
}

async function control(req, res) {
  const body = await readJSON(req);
  switch (req.url) {
    case '/_test/setup':
      redirectURIs = body.redirect_uris ?? redirectURIs;
      logoutURIs = body.post_logout_redirect_uris ?? logoutURIs;
      provider = build();
      return answer(res, { ok: true });
    case '/_test/mode':
      mode = body.mode;
      return answer(res, { mode });
    case '/_test/rotate':
      // New signing keys first; the old public keys stay published.
      keys = [...(await newKeys()), ...keys];
      provider = build();
      return answer(res, { kids: keys.map((k) => k.kid) });
    case '/_test/stats':
      return answer(res, stats);
    default:
      res.writeHead(404);
      return res.end();
  }
}

const server = http.createServer((req, res) => {
  if (req.url.startsWith('/_test/')) {
    control(req, res).catch((e) => {
      res.writeHead(500);
      res.end(String(e));
    });
    return;
  }
  provider.callback()(req, res);
});

server.listen(0, '127.0.0.1', () => {
  const { port } = server.address();
  issuer = `http://127.0.0.1:${port}`;
  provider = build();
  process.stdout.write(`listening on ${port}\n`);
});

// The test ends the provider by closing its standard input.
process.stdin.on('end', () => process.exit(0));
process.stdin.resume();
