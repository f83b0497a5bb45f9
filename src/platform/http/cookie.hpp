#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/header.hpp"
#include "platform/http/response.hpp"

namespace tessera::platform::http {

struct Cookie {
  std::string Name{};
  std::string Value{};
  std::string Path{};
  std::string Domain{};  // written only when it is a valid cookie domain
  std::optional<std::chrono::system_clock::time_point> Expires{};
  // Written as "Max-Age=N" when > 0 and as "Max-Age=0" when < 0 (delete now).
  int MaxAge = 0;
  bool Secure = false;
  bool HttpOnly = false;
  enum class SameSiteMode { Default, Lax, Strict, None } SameSite = SameSiteMode::Default;

  // The Set-Cookie value: name=value; Path; Domain; Expires; Max-Age;
  // HttpOnly; Secure; SameSite. Empty for an invalid name.
  [[nodiscard]] std::string String() const;
};

// Adds one Set-Cookie header; earlier ones stay.
void SetCookie(ResponseWriter& w, const Cookie& c);

// The cookies of a request's Cookie headers, in order; invalid pairs are
// skipped, surrounding double quotes of a value removed.
std::vector<Cookie> ReadCookies(const Header& h, std::string_view name = {});
// The first cookie of that name.
std::optional<Cookie> GetCookie(const Request& r, std::string_view name);

// Letters, digits, "-" and "." with the label and length rules, or an IPv4
// address; one leading "." is allowed.
bool IsCookieDomainName(std::string_view s);

}  // namespace tessera::platform::http
