#include "platform/http/cookie.hpp"
#include "platform/text/base64.hpp"
#include "tokens/tokens.hpp"

namespace tessera::tokens::detail {

void storeSealed(const manager& m, std::string_view payload, std::string_view hostName,
                 std::string_view cookieName, std::chrono::system_clock::duration duration,
                 platform::http::ResponseWriter& w) {
  const auto expiration = now() + duration;
  auto sealed = seal(m.key, payload, expiration);
  if (!sealed) {
    platform::http::Error(w, sealed.error(), platform::http::StatusInternalServerError);
    return;
  }
  platform::http::Cookie c;
  c.Name = std::string(cookieName);
  c.Value = std::move(*sealed);
  c.Domain = std::string(hostName);  // left out unless it is a valid cookie domain
  c.Expires = expiration;
  c.HttpOnly = true;
  c.Secure = !m.debugMode;
  c.SameSite = platform::http::Cookie::SameSiteMode::Lax;
  platform::http::SetCookie(w, c);
}

namespace {

// The password of "Basic <base64(user:password)>": the text between the first
// ":" and the next one (or the end).
std::optional<std::string> basicPassword(std::string_view credentials) {
  auto decoded = platform::text::Base64Decode(credentials);
  if (!decoded) return std::nullopt;
  std::string_view text = *decoded;
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  text.remove_prefix(colon + 1);
  return std::string(text.substr(0, text.find(':')));
}

// The token of an Authorization header: exactly two parts split at single
// spaces, "Bearer <token>" or "Basic <credentials>".
std::optional<std::string> authorizationToken(std::string_view header) {
  const auto space = header.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view scheme = header.substr(0, space);
  const std::string_view rest = header.substr(space + 1);
  if (rest.find(' ') != std::string_view::npos) return std::nullopt;  // a third part
  if (scheme == "Bearer") return std::string(rest);
  if (scheme == "Basic") return basicPassword(rest);
  return std::nullopt;
}

}  // namespace

std::expected<Found, std::string> findToken(const platform::http::Request& r, std::string_view cookieName,
                                            bool checkXSRF) {
  // A token in the query comes from a share link: no XSRF header goes with it.
  if (!r.Url.RawQuery.empty()) {
    std::string token = r.Url.Query().Get("token");
    if (!token.empty()) return Found{std::move(token), false};
  }
  if (auto c = platform::http::GetCookie(r, cookieName)) return Found{std::move(c->Value), checkXSRF};
  if (const std::string* auth = r.Header.Find("Authorization")) {
    if (auto token = authorizationToken(*auth)) return Found{std::move(*token), false};
  }
  return std::unexpected(std::string("could not extract token"));
}

}  // namespace tessera::tokens::detail
