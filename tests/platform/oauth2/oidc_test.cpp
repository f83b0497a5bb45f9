/*
 * Tests the OpenID Connect side of a login: verifying ID tokens, caching the provider's keys,
 * reading its discovery document and making PKCE values. Tokens are signed here with fresh keys,
 * and a local server publishes the public halves, so a test decides which keys the verifier can
 * find. Verification goes from the token's header to a key in the key set, which is fetched when
 * needed, and from there to the claims, which are compared with a fixed clock. Error texts are
 * matched by their beginning or by a part that names the failed check.
 */
#include "platform/oauth2/oidc.hpp"

#include <cjose/cjose.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "platform/oauth2/test_provider.hpp"
#include "platform/text/base64.hpp"

namespace tessera::platform::oauth2 {
namespace {

namespace bj = boost::json;
using testing::ProviderAnswer;
using testing::SeenRequest;
using testing::TestProvider;

// A signing key made here, with its public JWK.
struct TestKey {
  // Copies of a TestKey share this one key, which is released with the last of them.
  std::shared_ptr<cjose_jwk_t> jwk;
  std::string kid;

  static TestKey RSA(const std::string& kid) {
    // The public exponent 65537 as big-endian bytes: 1 * 65536 + 0 * 256 + 1.
    static const uint8_t e[] = {1, 0, 1};
    cjose_err err{};
    return make(cjose_jwk_create_RSA_random(2048, e, sizeof e, &err), kid);
  }
  static TestKey EC(const std::string& kid) {
    cjose_err err{};
    return make(cjose_jwk_create_EC_random(CJOSE_JWK_EC_P_256, &err), kid);
  }
  // Makes a symmetric key from the bytes of the secret. It has no key id, so its tokens carry none
  // unless Sign is given one.
  static TestKey Oct(const std::string& secret) {
    cjose_err err{};
    return make(
        cjose_jwk_create_oct_spec(reinterpret_cast<const uint8_t*>(secret.data()), secret.size(), &err), "");
  }

  [[nodiscard]] bj::object Public() const {
    cjose_err err{};
    // The false leaves the private members out of the JSON. The text is allocated by cjose, so it
    // goes back through cjose's own deallocator once it has been parsed.
    char* text = cjose_jwk_to_json(jwk.get(), false, &err);
    bj::value v = bj::parse(text);
    cjose_get_dealloc()(text);
    return v.as_object();
  }

  // A compact JWS of claims under this key; kid "" leaves the key id out.
  [[nodiscard]] std::string Sign(const std::string& alg, const bj::object& claims,
                                 std::optional<std::string> headerKid = std::nullopt) const {
    cjose_err err{};
    cjose_header_t* h = cjose_header_new(&err);
    cjose_header_set(h, CJOSE_HDR_ALG, alg.c_str(), &err);
    // Three choices: no argument uses the key's own id, "" leaves the id out, and another value
    // makes the token claim a different key than the one that signed it.
    const std::string k = headerKid.value_or(kid);
    if (!k.empty()) cjose_header_set(h, CJOSE_HDR_KID, k.c_str(), &err);
    const std::string payload = bj::serialize(claims);
    cjose_jws_t* jws =
        cjose_jws_sign(jwk.get(), h, reinterpret_cast<const uint8_t*>(payload.data()), payload.size(), &err);
    cjose_header_release(h);
    EXPECT_NE(jws, nullptr) << (err.message ? err.message : "");
    const char* ser = nullptr;
    cjose_jws_export(jws, &ser, &err);
    // The exported text belongs to the JWS, so it is copied before the JWS is released.
    std::string out(ser);
    cjose_jws_release(jws);
    return out;
  }

 private:
  // Takes ownership of k. The id is also set on the key itself, so it appears in the published JWK
  // and not only in token headers.
  static TestKey make(cjose_jwk_t* k, const std::string& kid) {
    cjose_err err{};
    if (!kid.empty()) cjose_jwk_set_kid(k, kid.c_str(), kid.size(), &err);
    return {std::shared_ptr<cjose_jwk_t>(k, cjose_jwk_release), kid};
  }
};

// A provider that serves a key set the test can change.
class KeyServer {
 public:
  KeyServer()
      : peer_([this](const SeenRequest&) {
          // The key set is read anew for each request and under the lock, so a fetch sees either
          // the old set or the new one, never a half-filled array.
          std::lock_guard lock(mu_);
          return ProviderAnswer{200, "application/json", bj::serialize(bj::object{{"keys", keys_}})};
        }) {}
  // Replaces the whole set; keys that are not listed again are gone from the next answer.
  void Publish(const std::vector<TestKey>& keys) {
    std::lock_guard lock(mu_);
    keys_.clear();
    for (const auto& k : keys) keys_.push_back(k.Public());
  }
  [[nodiscard]] std::string URL() const { return peer_.URL("/jwks"); }
  [[nodiscard]] std::size_t Fetches() const { return peer_.Requests().size(); }

 private:
  std::mutex mu_;
  bj::array keys_;
  // Declared last so that it is built after the mutex and the keys its handler uses, and destroyed
  // before them.
  TestProvider peer_;
};

// The time that the claims are built around, in seconds since the epoch. The claims test hands the
// same value to the verifier as its clock, so the expiry cases do not depend on when they run.
constexpr std::int64_t now = 1'800'000'000;
const std::string issuer = "https://idp.example";

// Claims that pass every check for the nonce "n-1". Failure cases change one thing about them, so
// that the error can be traced to that change.
bj::object goodClaims() {
  return {{"iss", issuer},    {"sub", "u-1"},    {"aud", "client"},
          {"exp", now + 300}, {"iat", now - 10}, {"nonce", "n-1"}};
}

TEST(IDTokenVerifier, ChecksSignatureAndClaims) {
  const TestKey rsa = TestKey::RSA("rsa-1");
  const TestKey ec = TestKey::EC("ec-1");
  const TestKey stranger = TestKey::RSA("rsa-1");  // same id, never published
  KeyServer server;
  server.Publish({rsa, ec});

  // Applies one change to a fresh copy of the good claims, so cases do not affect each other.
  auto with = [](std::function<void(bj::object&)> change) {
    bj::object c = goodClaims();
    change(c);
    return c;
  };
  struct Case {
    std::string name;
    std::string token;
    std::string nonce;
    std::string wantError;  // prefix; empty: verifies
  };
  // The expiry cases enclose the allowed clock skew: 59 seconds past exp still verifies and 61
  // does not. With two audiences the azp claim must name this client; with one it may be missing,
  // but an azp that names someone else is refused. A token without a key id is still matched to a
  // published key, while an id that belongs to a key of another type does not verify.
  const std::vector<Case> cases = {
      {"RS256", rsa.Sign("RS256", goodClaims()), "n-1", ""},
      {"ES256", ec.Sign("ES256", goodClaims()), "n-1", ""},
      {"RS256 without a key id", rsa.Sign("RS256", goodClaims(), ""), "n-1", ""},
      {"PS256 with the RSA key", rsa.Sign("PS256", goodClaims()), "n-1", ""},
      {"another key under a known id", stranger.Sign("RS256", goodClaims()), "n-1",
       "signature: no key of the provider verifies the token"},
      {"unknown key id", rsa.Sign("RS256", goodClaims(), "rsa-9"), "n-1",
       "signature: no key of the provider has the id \"rsa-9\""},
      {"key id of a key of another type", rsa.Sign("RS256", goodClaims(), "ec-1"), "n-1", "signature: "},
      {"HMAC with the client secret",
       TestKey::Oct("secret-secret-secret-secret-1234").Sign("HS256", goodClaims()), "n-1",
       "signature: algorithm \"HS256\" is not accepted"},
      {"wrong issuer", rsa.Sign("RS256", with([](auto& c) { c["iss"] = "https://evil.example"; })), "n-1",
       "issuer: "},
      {"wrong audience", rsa.Sign("RS256", with([](auto& c) { c["aud"] = "other"; })), "n-1",
       "audience: the token is not meant for this client"},
      {"audience list holding the client", rsa.Sign("RS256", with([](auto& c) {
                                                      c["aud"] = bj::array{"client", "other"};
                                                      c["azp"] = "client";
                                                    })),
       "n-1", ""},
      {"several audiences without azp", rsa.Sign("RS256", with([](auto& c) {
                                                   c["aud"] = bj::array{"client", "other"};
                                                 })),
       "n-1", "audience: the authorized party is not this client"},
      {"azp of another party", rsa.Sign("RS256", with([](auto& c) { c["azp"] = "other"; })), "n-1",
       "audience: the authorized party"},
      {"expired within the skew", rsa.Sign("RS256", with([](auto& c) { c["exp"] = now - 59; })), "n-1", ""},
      {"expired past the skew", rsa.Sign("RS256", with([](auto& c) { c["exp"] = now - 61; })), "n-1",
       "expiry: the token has expired"},
      {"no exp", rsa.Sign("RS256", with([](auto& c) { c.erase("exp"); })), "n-1", "expiry: "},
      {"issued in the future", rsa.Sign("RS256", with([](auto& c) { c["iat"] = now + 120; })), "n-1",
       "issued-at: "},
      {"wrong nonce", rsa.Sign("RS256", goodClaims()), "n-2", "nonce: "},
      {"nonce missing from the token", rsa.Sign("RS256", with([](auto& c) { c.erase("nonce"); })), "n-1",
       "nonce: "},
      {"no subject", rsa.Sign("RS256", with([](auto& c) { c.erase("sub"); })), "n-1", "format: "},
      {"not a JWS", "abc.def", "n-1", "format: "},
      {"empty", "", "n-1", "format: "},
  };
  IDTokenVerifier v;
  v.Issuer = issuer;
  v.ClientID = "client";
  // One key set serves all the cases, so keys fetched for one case can be used from the cache in
  // later ones.
  v.Keys = std::make_shared<KeySet>(server.URL());
  v.Now = [] { return std::chrono::system_clock::time_point(std::chrono::seconds(now)); };
  for (const auto& c : cases) {
    auto got = v.Verify(c.token, c.nonce);
    if (c.wantError.empty()) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
      EXPECT_EQ(got->at("sub").as_string(), "u-1") << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_TRUE(got.error().starts_with(c.wantError)) << c.name << ": " << got.error();
      // Errors never quote the token.
      if (!c.token.empty()) {
        // The first 20 characters are enough to notice a quoted token; for a shorter one, substr
        // takes all of it.
        EXPECT_EQ(got.error().find(c.token.substr(0, 20)), std::string::npos) << c.name;
      }
    }
  }
}

TEST(IDTokenVerifier, RefusesUnsignedTokens) {
  KeyServer server;
  server.Publish({TestKey::RSA("rsa-1")});
  // An unsigned token still has three parts: the final dot is followed by an empty signature.
  const std::string none = text::Base64RawURLEncode(R"({"alg":"none"})") + "." +
                           text::Base64RawURLEncode(bj::serialize(goodClaims())) + ".";
  IDTokenVerifier v{.Issuer = issuer, .ClientID = "client", .Keys = std::make_shared<KeySet>(server.URL())};
  auto got = v.Verify(none, "n-1");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), "signature: algorithm \"none\" is not accepted");
  // No fetch at all: the algorithm is refused from the header alone, before any key is looked for.
  EXPECT_EQ(server.Fetches(), 0u);
}

TEST(KeySet, CachesAndFetchesAgainForAnUnknownKeyID) {
  const TestKey a = TestKey::RSA("a");
  const TestKey b = TestKey::EC("b");
  KeyServer server;
  server.Publish({a});
  KeySet keys(server.URL());

  // The first call has to fetch the keys, and the second finds "a" among them.
  ASSERT_TRUE(keys.Verify(a.Sign("RS256", goodClaims())).has_value());
  ASSERT_TRUE(keys.Verify(a.Sign("RS256", goodClaims())).has_value());
  EXPECT_EQ(server.Fetches(), 1u) << "a known key id is served from the cache";

  // Before the provider publishes b, one fetch per token, then a refusal.
  EXPECT_FALSE(keys.Verify(b.Sign("ES256", goodClaims())).has_value());
  EXPECT_EQ(server.Fetches(), 2u);

  // The set now holds b, but the cache does not know that yet. The next token signed by b causes
  // the third fetch and verifies, and the one after it is served from the cache.
  server.Publish({b, a});
  auto got = keys.Verify(b.Sign("ES256", goodClaims()));
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_EQ(got->KeyID, "b");
  EXPECT_EQ(got->Algorithm, "ES256");
  EXPECT_EQ(server.Fetches(), 3u);
  ASSERT_TRUE(keys.Verify(b.Sign("ES256", goodClaims())).has_value());
  EXPECT_EQ(server.Fetches(), 3u);
}

TEST(KeySet, SkipsKeysThatCannotVerify) {
  const TestKey a = TestKey::RSA("a");
  // The same key as a and under the same id, but marked for encryption. The symmetric key below
  // also has the id "a", so matching by id alone would pick keys that must be skipped.
  bj::object enc = a.Public();
  enc["use"] = "enc";
  bj::object oct{{"kty", "oct"}, {"kid", "a"}, {"k", "c2VjcmV0"}};
  struct Case {
    std::string name;
    bj::array keys;
    bool wantOK;
  };
  const std::vector<Case> cases = {
      {"encryption key only", bj::array{enc}, false},
      {"symmetric key only", bj::array{oct}, false},
      {"a usable key among others", bj::array{oct, enc, a.Public()}, true},
      {"key with another algorithm", bj::array{[&] {
         // A JWK that names an algorithm is bound to it: this is the right RSA key, but it is
         // declared for RS512 and the token is signed with RS256.
         bj::object k = a.Public();
         k["alg"] = "RS512";
         return k;
       }()},
       false},
  };
  for (const auto& c : cases) {
    TestProvider peer([&](const SeenRequest&) {
      return ProviderAnswer{200, "application/json", bj::serialize(bj::object{{"keys", c.keys}})};
    });
    // A new key set for each case, so no key cached from an earlier case can make a later one
    // pass.
    KeySet keys(peer.URL("/jwks"));
    EXPECT_EQ(keys.Verify(a.Sign("RS256", goodClaims())).has_value(), c.wantOK) << c.name;
  }
}

TEST(Discover, ReadsTheDocumentOfTheIssuer) {
  // The handler reads this variable at request time, so the loop below switches the provider's
  // answer by assigning to it.
  std::string doc;
  TestProvider peer([&](const SeenRequest& r) {
    // The well-known path must be appended to the issuer's own path, "/realms/x" here. A request
    // built from the host alone would get the 404.
    if (r.Target != "/realms/x/.well-known/openid-configuration")
      return ProviderAnswer{404, "text/plain", ""};
    // An empty document stands for a provider that is down.
    if (doc.empty()) return ProviderAnswer{503, "text/plain", "down"};
    return ProviderAnswer{200, "application/json", doc};
  });
  const std::string iss = peer.URL("/realms/x");
  auto docWith = [&](const std::string& issuerValue, bool withKeys) {
    bj::object o{{"issuer", issuerValue},
                 {"authorization_endpoint", iss + "/auth"},
                 {"token_endpoint", iss + "/token"},
                 {"userinfo_endpoint", iss + "/me"},
                 {"end_session_endpoint", iss + "/logout"}};
    if (withKeys) o["jwks_uri"] = iss + "/jwks";
    return bj::serialize(o);
  };
  struct Case {
    std::string name;
    std::string doc;
    std::string configured;
    std::string wantError;  // substring; empty: success
  };
  // In the user name case, the part before the "@" is user information and the real host is
  // idp.example, so a check that only looks at the start of the address would wrongly take it for
  // loopback. The trailing slash case shows that a configured "/realms/x/" matches a document
  // whose issuer lacks the slash.
  const std::vector<Case> cases = {
      {"complete", docWith(iss, true), iss, ""},
      {"configured with a trailing slash", docWith(iss, true), iss + "/", ""},
      {"another issuer", docWith("https://evil.example", true), iss,
       "names the issuer \"https://evil.example\""},
      {"no key set", docWith(iss, false), iss, "lacks authorization_endpoint, token_endpoint or jwks_uri"},
      {"provider down", "", iss, "answered 503 Service Unavailable"},
      {"not JSON", "<html>", iss, "is not a JSON object"},
      {"plain http to another machine", docWith(iss, true), "http://idp.example/realms/x",
       "is not an https URL (plain http only on loopback)"},
      {"loopback as a user name", docWith(iss, true), "http://127.0.0.1@idp.example/realms/x",
       "is not an https URL"},
      {"an endpoint in plain http elsewhere",
       [&] {
         // The issuer itself stays acceptable and only one endpoint is changed, so the addresses
         // inside the document have to be checked as well as the configured one.
         bj::value d = bj::parse(docWith(iss, true));
         d.as_object()["token_endpoint"] = "http://idp.example/token";
         return bj::serialize(d);
       }(),
       iss, "names \"http://idp.example/token\", which is not an https URL"},
  };
  for (const auto& c : cases) {
    doc = c.doc;
    auto m = Discover(c.configured);
    if (c.wantError.empty()) {
      ASSERT_TRUE(m.has_value()) << c.name << ": " << m.error();
      // The issuer comes back as the document spells it, without the slash that one of the cases
      // adds.
      EXPECT_EQ(m->Issuer, iss) << c.name;
      EXPECT_EQ(m->JwksURI, iss + "/jwks") << c.name;
      EXPECT_EQ(m->UserinfoEndpoint, iss + "/me") << c.name;
      EXPECT_EQ(m->EndSessionEndpoint, iss + "/logout") << c.name;
    } else {
      ASSERT_FALSE(m.has_value()) << c.name;
      EXPECT_NE(m.error().find(c.wantError), std::string::npos) << c.name << ": " << m.error();
    }
  }
}

TEST(PKCE, ChallengeAndVerifier) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(CodeChallengeS256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  // Two calls must give different values, since each login needs its own verifier.
  auto a = NewCodeVerifier();
  auto b = NewCodeVerifier();
  ASSERT_TRUE(a && b);
  // 32 bytes in base64 without padding take 43 characters, 256 bits at 6 bits each rounded up, and
  // 43 is also the shortest length PKCE permits.
  EXPECT_EQ(a->size(), 43u);
  EXPECT_NE(*a, *b);
  // These are the characters PKCE allows in a verifier. None of them changes under form encoding,
  // so the value reaches the provider exactly as it was hashed.
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~"),
            std::string::npos);
}

}  // namespace
}  // namespace tessera::platform::oauth2
