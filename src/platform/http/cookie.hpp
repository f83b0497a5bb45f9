#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header.hpp"
#include "platform/http/response.hpp"

namespace tessera::platform::http {

// Cookie is one cookie, as sent in a Set-Cookie header or read from a Cookie
// header (where only Name and Value are set).
struct Cookie {
  std::string Name{};
  std::string Value{};
  std::string Path{};
  std::string Domain{};  // written only when it is a valid cookie domain
  std::optional<std::chrono::system_clock::time_point> Expires{};
  // MaxAge is written as "Max-Age=N" when > 0 and as "Max-Age=0" when < 0
  // (delete now).
  int MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  // SameSiteMode is the SameSite attribute; Default writes none.
  enum class SameSiteMode { Default, Lax, Strict, None } SameSite = SameSiteMode::Default;

  // String returns the Set-Cookie value: name=value; Path; Domain; Expires;
  // Max-Age; HttpOnly; Secure; SameSite. Empty for an invalid name.
  [[nodiscard]] std::string String() const;
};

// SetCookie adds one Set-Cookie header; earlier ones stay.
void SetCookie(ResponseWriter& w, const Cookie& c);

// ReadCookies returns the cookies of a request's Cookie headers in order, all
// of them or those called name; invalid pairs are skipped, surrounding double
// quotes of a value removed.
std::vector<Cookie> ReadCookies(const Header& h, std::string_view name = {});
// GetCookie returns the first cookie of that name.
std::optional<Cookie> GetCookie(const Request& r, std::string_view name);

// IsCookieDomainName is true for a host name fit for a Domain attribute:
// letters, digits, "-" and "." with the label and length rules, at least one
// letter; one leading "." is allowed. (String also accepts an IPv4 address.)
bool IsCookieDomainName(std::string_view s);

}  // namespace tessera::platform::http
