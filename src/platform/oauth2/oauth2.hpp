#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/url.hpp"

namespace tessera::platform::oauth2 {

struct Endpoint {
  std::string AuthURL;
  std::string TokenURL;
};

// How the client proves its identity to the token endpoint.
enum class AuthStyle { InHeader, InParams };

struct Token {
  std::string AccessToken;
  std::string TokenType;
  std::string RefreshToken;
  std::string IDToken;  // OpenID Connect answers only; not yet verified
  std::optional<std::chrono::system_clock::time_point> Expiry;
};

// Time limit of one token request (each of the two attempts has its own).
inline constexpr std::chrono::seconds TokenRequestTimeout{30};
// At most this much of a token answer is read.
inline constexpr std::size_t MaxTokenAnswerBytes = 1 << 20;

// Client settings for the authorization-code flow. The client
// authentication style is detected on the first exchange against a token
// address and remembered for the process.
struct Config {
  std::string ClientID;
  std::string ClientSecret;
  oauth2::Endpoint Endpoint;
  std::string RedirectURL;
  std::vector<std::string> Scopes;

  // AuthCodeURL is the address the browser is sent to; continues an existing
  // query. extra adds members (nonce, PKCE challenge).
  [[nodiscard]] std::string AuthCodeURL(std::string_view state, const http::Values& extra = {}) const;
  // Exchange trades an authorization code for a token; extra adds body
  // members (the PKCE verifier).
  [[nodiscard]] std::expected<Token, std::string> Exchange(std::string_view code,
                                                           const http::Values& extra = {}) const;
};

// The style remembered for a token address, if any exchange succeeded there.
std::optional<AuthStyle> RememberedAuthStyle(const std::string& tokenURL);
// Forgets every remembered style; for tests.
void ResetAuthStyles();

}  // namespace tessera::platform::oauth2
