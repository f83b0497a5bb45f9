#pragma once

// OpenID Connect on top of the authorization-code client: provider
// discovery, the provider's signing keys, ID token verification and PKCE.

#include <boost/json.hpp>
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::platform::oauth2 {

// ProviderMetadata holds the members of a provider's discovery document that sign-in uses.
struct ProviderMetadata {
  std::string Issuer;
  std::string AuthorizationEndpoint;
  std::string TokenEndpoint;
  std::string UserinfoEndpoint;  // may be empty
  std::string JwksURI;
  std::string EndSessionEndpoint;  // may be empty
};

// Time limit of each request to the provider made here.
inline constexpr std::chrono::seconds ProviderRequestTimeout{15};
// At most this much of a discovery document or key set is read.
inline constexpr std::size_t MaxProviderAnswerBytes = 512 * 1024;

// Discover reads issuer + "/.well-known/openid-configuration" and checks
// that the document names the same issuer.
std::expected<ProviderMetadata, std::string> Discover(const std::string& issuer);

// KeySet is the cache of a provider's public signing keys (its JWKS). The keys
// are fetched on first use and again when a token names a key id the cache
// lacks, so a provider can rotate its keys. Thread-safe.
class KeySet {
 public:
  explicit KeySet(std::string jwksURI);
  ~KeySet();
  KeySet(const KeySet&) = delete;
  KeySet& operator=(const KeySet&) = delete;

  // Verify checks the signature of a compact JWS with one of the keys and
  // returns its protected header and payload. Only asymmetric algorithms
  // (RS*, PS*, ES*) are accepted.
  struct Verified {
    std::string Algorithm;
    std::string KeyID;
    std::string Payload;
  };
  std::expected<Verified, std::string> Verify(std::string_view compact);

  // Fetches counts the key set downloads so far; for monitoring and tests.
  [[nodiscard]] int Fetches() const;

  struct Key;

 private:
  std::expected<void, std::string> refresh();

  const std::string uri_;
  mutable std::mutex mu_;
  std::vector<std::shared_ptr<Key>> keys_;
  bool loaded_ = false;
  int fetches_ = 0;
};

// IDTokenVerifier checks an ID token: its signature against the provider's
// keys, then iss, aud (and azp), exp, iat and nonce. Errors start with the
// name of the check that failed ("signature: ", "issuer: ", "audience: ",
// "expiry: ", "issued-at: ", "nonce: ", "format: ") and never quote the token.
struct IDTokenVerifier {
  std::string Issuer;
  std::string ClientID;
  std::shared_ptr<KeySet> Keys;
  std::chrono::seconds ClockSkew{60};
  std::function<std::chrono::system_clock::time_point()> Now = [] {
    return std::chrono::system_clock::now();
  };

  // Verify returns the token's claims when every check passes.
  [[nodiscard]] std::expected<boost::json::object, std::string> Verify(std::string_view rawIDToken,
                                                                       std::string_view nonce) const;
};

// NewCodeVerifier makes a PKCE code verifier (RFC 7636): 43 characters from 32 random bytes.
std::expected<std::string, std::string> NewCodeVerifier();
// CodeChallengeS256 is BASE64URL(SHA-256(verifier)) without padding.
std::string CodeChallengeS256(std::string_view verifier);

}  // namespace tessera::platform::oauth2
