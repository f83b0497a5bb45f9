/*
 * Handles the OpenID Connect side of a sign-in: reading the provider's metadata, checking ID
 * tokens and making PKCE values. Discover yields the endpoint addresses, among them the JWKS
 * address a KeySet downloads its keys from. IDTokenVerifier::Verify first has KeySet::Verify check
 * the signature and only then reads the claims from the returned payload. A KeySet caches keys
 * between calls; its key list, loaded flag and fetch counter are guarded by mu_. Errors are
 * returned as text, and those of the two verifiers start with the kind of check that failed, such
 * as "signature:" or "expiry:".
 */
#include "platform/oauth2/oidc.hpp"

#include <cjose/cjose.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cmath>

#include "platform/http/client.hpp"
#include "platform/http/url.hpp"
#include "platform/text/base64.hpp"

namespace tessera::platform::oauth2 {

namespace http = platform::http;
namespace bj = boost::json;

// Owns one reference to the cjose key and releases it on destruction. Keep it behind a shared_ptr:
// a plain copy would release the same reference twice.
struct KeySet::Key {
  std::string kid;
  std::string kty;  // "RSA" or "EC"
  std::string alg;  // empty: any algorithm of its type
  std::string crv;
  cjose_jwk_t* jwk = nullptr;
  ~Key() {
    if (jwk != nullptr) cjose_jwk_release(jwk);
  }
};

namespace {

// A missing member and one of another type both read as empty, so callers need a single test for
// either case.
std::string str(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string{};
}

std::string cjoseError(const cjose_err& err) {
  return err.message != nullptr ? std::string(err.message) : std::string("unknown error");
}

// A GET of a provider document that must answer 200 with a JSON object.
std::expected<bj::object, std::string> fetchObject(const std::string& url, std::string_view what) {
  http::ClientRequest req;
  req.URL = url;
  req.FollowRedirects = true;
  req.Timeout = ProviderRequestTimeout;
  req.BodyLimit = MaxProviderAnswerBytes;
  req.Headers.emplace_back("Accept", "application/json");
  auto resp = http::Do(req);
  if (!resp) return std::unexpected(resp.error());
  // Only 200 counts; even another 2xx status is refused, since the body has to be the document
  // itself.
  if (resp->StatusCode != 200)
    return std::unexpected(std::string(what) + " at \"" + http::RedactURL(url) + "\" answered " +
                           resp->Status);
  // Checked before parsing, so a document cut at the limit is reported as too large and not as
  // malformed JSON.
  if (resp->Truncated) return std::unexpected(std::string(what) + " is too large");
  boost::system::error_code ec;
  bj::value v = bj::parse(resp->Body, ec);
  if (ec || !v.is_object()) return std::unexpected(std::string(what) + " is not a JSON object");
  return std::move(v.as_object());
}

std::string withoutTrailingSlash(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// The key type and curve each accepted algorithm needs.
struct AlgRule {
  std::string_view alg;
  std::string_view kty;
  std::string_view crv;
};
// This table is also the list of accepted algorithms. "none" and the HMAC family such as "HS256"
// have no row, so ruleFor returns null and KeySet::Verify refuses them. ES512 pairs with P-521;
// the 512 in its name is the hash size.
constexpr AlgRule algRules[] = {
    {"RS256", "RSA", ""},     {"RS384", "RSA", ""},     {"RS512", "RSA", ""},
    {"PS256", "RSA", ""},     {"PS384", "RSA", ""},     {"PS512", "RSA", ""},
    {"ES256", "EC", "P-256"}, {"ES384", "EC", "P-384"}, {"ES512", "EC", "P-521"},
};

const AlgRule* ruleFor(std::string_view alg) {
  for (const auto& r : algRules) {
    if (r.alg == alg) return &r;
  }
  return nullptr;
}

// Keeps a key from being used with an algorithm it was not published for. An RSA key without alg
// fits both RS256 and PS256, one marked RS256 fits only that, and a P-384 key does not fit ES256.
bool keyFits(const KeySet::Key& k, const AlgRule& rule) {
  if (k.kty != rule.kty) return false;
  if (!k.alg.empty() && k.alg != rule.alg) return false;
  return rule.crv.empty() || k.crv == rule.crv;
}

struct JwsDeleter {
  void operator()(cjose_jws_t* j) const { cjose_jws_release(j); }
};

std::optional<double> number(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  boost::system::error_code ec;
  const double d = v->to_number<double>(ec);
  // A NaN would make each time comparison in IDTokenVerifier::Verify false and so pass as neither
  // expired nor issued in the future. An infinite exp would not expire at all.
  if (ec || !std::isfinite(d)) return std::nullopt;
  return d;
}

// Client secrets, codes and tokens travel to these addresses: https, or
// plain http to this machine only (a provider run beside the server).
bool secureOrLoopback(const std::string& url) {
  auto u = http::ParseURL(url);
  if (!u) return false;
  if (u->Scheme == "https") return !u->Host.empty();
  if (u->Scheme != "http") return false;
  std::string host = u->Host;
  // "http://127.0.0.1@elsewhere/" names elsewhere.
  if (host.find('@') != std::string::npos) return false;
  // The host may carry a port. A bracketed IPv6 address has colons of its own, so it is cut after
  // the bracket: "[::1]:8080" becomes "[::1]", where a cut at the first colon would leave "[". If
  // the closing bracket is missing, npos + 1 wraps to 0, and the empty host is refused.
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

std::expected<ProviderMetadata, std::string> Discover(const std::string& issuer) {
  // Tested before anything is sent, so a refused issuer causes no request.
  if (!secureOrLoopback(issuer))
    return std::unexpected("the issuer \"" + issuer + "\" is not an https URL (plain http only on loopback)");
  const std::string base = withoutTrailingSlash(issuer);
  auto doc = fetchObject(base + "/.well-known/openid-configuration", "the discovery document");
  if (!doc) return std::unexpected(doc.error());
  ProviderMetadata m;
  // Kept exactly as the document spells it, trailing slash included. The comparison below ignores
  // that slash, but IDTokenVerifier::Verify matches iss character for character, so the spelling
  // matters there.
  m.Issuer = str(*doc, "issuer");
  // The document must speak for the issuer it was asked about, or a
  // redirect could make another party's tokens count.
  if (withoutTrailingSlash(m.Issuer) != base)
    return std::unexpected("the discovery document names the issuer \"" + m.Issuer + "\", not \"" + issuer +
                           "\"");
  m.AuthorizationEndpoint = str(*doc, "authorization_endpoint");
  m.TokenEndpoint = str(*doc, "token_endpoint");
  m.UserinfoEndpoint = str(*doc, "userinfo_endpoint");
  m.JwksURI = str(*doc, "jwks_uri");
  m.EndSessionEndpoint = str(*doc, "end_session_endpoint");
  // These three are required for a sign-in. The userinfo and end-session addresses are optional
  // and stay empty when absent, which is why the loop below skips empty entries.
  if (m.AuthorizationEndpoint.empty() || m.TokenEndpoint.empty() || m.JwksURI.empty())
    return std::unexpected(
        std::string("the discovery document lacks authorization_endpoint, token_endpoint or jwks_uri"));
  for (const std::string* u :
       {&m.AuthorizationEndpoint, &m.TokenEndpoint, &m.UserinfoEndpoint, &m.JwksURI, &m.EndSessionEndpoint}) {
    if (!u->empty() && !secureOrLoopback(*u))
      return std::unexpected("the discovery document names \"" + http::RedactURL(*u) +
                             "\", which is not an https URL");
  }
  return m;
}

// Downloads nothing; the first call of Verify loads the keys.
KeySet::KeySet(std::string jwksURI) : uri_(std::move(jwksURI)) {}
KeySet::~KeySet() = default;

int KeySet::Fetches() const {
  std::lock_guard lock(mu_);
  return fetches_;
}

// Called with mu_ held: one download at a time, and verifiers waiting for
// it use its result.
std::expected<void, std::string> KeySet::refresh() {
  // Counts attempts, failed ones included.
  ++fetches_;
  auto doc = fetchObject(uri_, "the key set");
  if (!doc) return std::unexpected(doc.error());
  const auto* list = doc->if_contains("keys");
  if (list == nullptr || !list->is_array())
    return std::unexpected(std::string("the key set has no \"keys\" array"));
  // Collected in a local list, so an error on any path below leaves the cached keys as they were.
  std::vector<std::shared_ptr<Key>> keys;
  for (const auto& v : list->get_array()) {
    if (!v.is_object()) continue;
    const auto& o = v.get_object();
    auto k = std::make_shared<Key>();
    k->kty = str(o, "kty");
    k->kid = str(o, "kid");
    k->alg = str(o, "alg");
    k->crv = str(o, "crv");
    const std::string use = str(o, "use");
    // Symmetric and encryption keys never verify an ID token here.
    if ((k->kty != "RSA" && k->kty != "EC") || (!use.empty() && use != "sig")) continue;
    const std::string text = bj::serialize(o);
    cjose_err err{};
    k->jwk = cjose_jwk_import(text.data(), text.size(), &err);
    // A key that cjose cannot import is skipped, so one unusual entry does not make the others
    // unusable.
    if (k->jwk == nullptr) continue;
    // Only public keys are expected; a private part is ignored by verification.
    keys.push_back(std::move(k));
  }
  if (keys.empty()) return std::unexpected(std::string("the key set holds no usable signing key"));
  // Replaces the old set instead of merging, so keys the provider has withdrawn drop out. A Verify
  // call that still holds a replaced key keeps it alive through its own shared_ptr.
  keys_ = std::move(keys);
  loaded_ = true;
  return {};
}

// Checks the signature of a compact token and returns its payload, algorithm and key id. The
// claims are not looked at here. The lock is taken only to read or refresh the keys, so signature
// checks of several threads can run side by side.
std::expected<KeySet::Verified, std::string> KeySet::Verify(std::string_view compact) {
  // The protected header is read first: the algorithm must be one we accept
  // before any key is tried.
  const std::size_t dot = compact.find('.');
  // A compact JWS is header, payload and signature, hence exactly two dots.
  if (dot == std::string_view::npos || std::count(compact.begin(), compact.end(), '.') != 2)
    return std::unexpected(std::string("format: not a compact JWS"));
  auto headerText = text::Base64RawURLDecode(compact.substr(0, dot));
  if (!headerText) return std::unexpected(std::string("format: the header is not base64url"));
  boost::system::error_code ec;
  bj::value hv = bj::parse(*headerText, ec);
  if (ec || !hv.is_object()) return std::unexpected(std::string("format: the header is not a JSON object"));
  const auto& header = hv.as_object();
  Verified out;
  out.Algorithm = str(header, "alg");
  out.KeyID = str(header, "kid");
  const AlgRule* rule = ruleFor(out.Algorithm);
  if (rule == nullptr)
    return std::unexpected("signature: algorithm \"" + out.Algorithm + "\" is not accepted");
  // The JWS standard demands refusal when a listed critical extension is not understood. None is
  // implemented here, so the mere presence of the member is enough.
  if (header.contains("crit"))
    return std::unexpected(std::string("format: critical header members are not supported"));

  cjose_err err{};
  std::unique_ptr<cjose_jws_t, JwsDeleter> jws(cjose_jws_import(compact.data(), compact.size(), &err));
  if (!jws) return std::unexpected("format: " + cjoseError(err));

  // Bounds the loop to two passes. If the cache holds key A and the token is signed with B, the
  // first pass finds no match, the keys are fetched, and the second pass tries B. When the first
  // pass had to load the keys itself, they are already fresh and no second download follows.
  bool refreshed = false;
  for (;;) {
    // Copies of the shared pointers taken under the lock; another thread may replace keys_ while
    // the signatures below are being checked.
    std::vector<std::shared_ptr<Key>> keys;
    {
      std::lock_guard lock(mu_);
      if (!loaded_) {
        if (auto r = refresh(); !r)
          return std::unexpected("signature: cannot load the provider's keys: " + r.error());
        refreshed = true;
      }
      for (const auto& k : keys_) {
        if (!keyFits(*k, *rule)) continue;
        // A token that names a key is tried only against keys with that id; without an id, each
        // fitting key gets its turn.
        if (!out.KeyID.empty() && k->kid != out.KeyID) continue;
        keys.push_back(k);
      }
    }
    for (const auto& k : keys) {
      cjose_err verr{};
      if (cjose_jws_verify(jws.get(), k->jwk, &verr)) {
        uint8_t* plain = nullptr;
        size_t len = 0;
        cjose_err perr{};
        if (!cjose_jws_get_plaintext(jws.get(), &plain, &len, &perr))
          return std::unexpected("format: " + cjoseError(perr));
        // The plaintext buffer belongs to the jws object, which is released on return, so the
        // bytes are copied out first.
        out.Payload.assign(reinterpret_cast<const char*>(plain), len);
        return out;
      }
    }
    if (refreshed) break;
    // An unknown key id, or keys that do not verify: the provider may have
    // rotated its keys since they were cached. Fetch them once more.
    std::lock_guard lock(mu_);
    if (auto r = refresh(); !r)
      return std::unexpected("signature: cannot load the provider's keys: " + r.error());
    refreshed = true;
  }
  // Both outcomes are failures; the lookup only picks the clearer message. An id that is present
  // but whose key does not fit the algorithm gets the general one.
  if (!out.KeyID.empty()) {
    std::lock_guard lock(mu_);
    const bool known =
        std::any_of(keys_.begin(), keys_.end(), [&](const auto& k) { return k->kid == out.KeyID; });
    if (!known) return std::unexpected("signature: no key of the provider has the id \"" + out.KeyID + "\"");
  }
  return std::unexpected(std::string("signature: no key of the provider verifies the token"));
}

std::expected<bj::object, std::string> IDTokenVerifier::Verify(std::string_view rawIDToken,
                                                               std::string_view nonce) const {
  if (rawIDToken.empty()) return std::unexpected(std::string("format: the token answer holds no id_token"));
  if (!Keys) return std::unexpected(std::string("signature: no key set"));
  // Must come before any claim is read: until the signature holds, the payload could have been
  // written by anyone.
  auto verified = Keys->Verify(rawIDToken);
  if (!verified) return std::unexpected(verified.error());
  boost::system::error_code ec;
  bj::value v = bj::parse(verified->Payload, ec);
  if (ec || !v.is_object()) return std::unexpected(std::string("format: the claims are not a JSON object"));
  bj::object claims = std::move(v.as_object());

  const std::string iss = str(claims, "iss");
  if (iss != Issuer)
    return std::unexpected("issuer: the token is from \"" + iss + "\", not \"" + Issuer + "\"");

  std::vector<std::string> audiences;
  // The claim may be one string or an array of them. Entries of other types are skipped, and a
  // missing claim leaves the list empty, which the search below refuses.
  if (const auto* aud = claims.if_contains("aud"); aud != nullptr) {
    if (aud->is_string()) {
      audiences.emplace_back(aud->get_string());
    } else if (aud->is_array()) {
      for (const auto& a : aud->get_array()) {
        if (a.is_string()) audiences.emplace_back(a.get_string());
      }
    }
  }
  if (std::find(audiences.begin(), audiences.end(), ClientID) == audiences.end())
    return std::unexpected(std::string("audience: the token is not meant for this client"));
  // With several audiences the authorized party must be this client too.
  const auto* azp = claims.if_contains("azp");
  // For client "app", an audience of "app" alone passes without azp. The pair "app" and "api"
  // needs azp to be "app", and an azp naming someone else is refused even with a single audience.
  if (audiences.size() > 1 || azp != nullptr) {
    if (azp == nullptr || !azp->is_string() || azp->get_string() != ClientID)
      return std::unexpected(std::string("audience: the authorized party is not this client"));
  }

  const auto now = std::chrono::duration<double>(Now().time_since_epoch()).count();
  const auto skew = static_cast<double>(ClockSkew.count());
  const auto exp = number(claims, "exp");
  if (!exp) return std::unexpected(std::string("expiry: the token has no exp"));
  // The skew tolerates clocks that disagree. With exp 1000 and a skew of 60, a token is accepted
  // up to and including 1060; the iat test below allows the same margin in the other direction.
  if (now > *exp + skew) return std::unexpected(std::string("expiry: the token has expired"));
  const auto iat = number(claims, "iat");
  if (!iat) return std::unexpected(std::string("issued-at: the token has no iat"));
  if (*iat > now + skew) return std::unexpected(std::string("issued-at: the token is issued in the future"));

  // An empty nonce argument turns this check off, so a caller that sent one must pass it. A token
  // without the claim reads as empty and fails against any expected value.
  if (!nonce.empty() && str(claims, "nonce") != nonce)
    return std::unexpected(std::string("nonce: the token's nonce is not the sign-in's"));
  if (str(claims, "sub").empty()) return std::unexpected(std::string("format: the token has no subject"));
  return claims;
}

// 32 random bytes become 43 characters, since 256 bits at 6 bits each round up to 43 without
// padding. That is the shortest length PKCE allows, so fewer bytes would break it.
std::expected<std::string, std::string> NewCodeVerifier() {
  unsigned char bytes[32];
  // RAND_bytes reports success with exactly 1. On any other result the buffer must not be used, as
  // its contents may be predictable.
  if (RAND_bytes(bytes, sizeof bytes) != 1) return std::unexpected(std::string("the random source failed"));
  return text::Base64RawURLEncode(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

// Hashes the verifier's text as it is later sent, not the 32 bytes it encodes, because the
// provider repeats this calculation on the text it receives. The challenge belongs in the extra
// values of AuthCodeURL and the verifier in those of Exchange.
std::string CodeChallengeS256(std::string_view verifier) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
  return text::Base64RawURLEncode(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

}  // namespace tessera::platform::oauth2
