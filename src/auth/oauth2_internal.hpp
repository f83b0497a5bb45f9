#pragma once

// Small steps shared by the OAuth2 and the OpenID Connect sign-in handlers.

#include <chrono>
#include <cstdio>
#include <expected>
#include <string>
#include <string_view>

#include "auth/user.hpp"
#include "platform/http/cookie.hpp"
#include "platform/http/response.hpp"
#include "platform/text/ascii.hpp"

namespace tessera::auth::detail {

// storeBusy is the error of a user creation that found the worker lane full.
inline constexpr const char* storeBusy = "server busy, try again";

// authCookie and authLifetime are the sign-in cookie's name and lifetime.
inline constexpr const char* authCookie = "auth_token";
inline constexpr auto authLifetime = std::chrono::hours(24);

// sealSignIn answers a failed user look-up (503 when the store was busy, 400
// otherwise), or seals the user with a fresh XSRF token into the sign-in
// cookie; true when the user is signed in.
bool sealSignIn(platform::http::ResponseWriter& w, const std::expected<User, std::string>& user,
                const std::string& hostname);

// printLine writes a callback failure to standard output only, never to the log file.
inline void printLine(const std::string& line) {
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// printable escapes control characters of client-sent text, so a crafted
// value cannot forge extra output lines.
inline std::string printable(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) {
      out += "\\x";
      out += platform::text::LowerHex[c >> 4];
      out += platform::text::LowerHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// deleteCookie sends a deletion cookie: empty value, the domain, Max-Age=0.
inline void deleteCookie(platform::http::ResponseWriter& w, const std::string& name,
                         const std::string& domain) {
  platform::http::Cookie c;
  c.Name = name;
  c.Domain = domain;
  c.MaxAge = -1;
  platform::http::SetCookie(w, c);
}

// redirectUnlessAnswered redirects unless a sealing failure has already answered 500.
inline void redirectUnlessAnswered(platform::http::ResponseWriter& w, const platform::http::Request& r,
                                   std::string_view url, int code) {
  if (!w.HeaderWritten()) platform::http::Redirect(w, r, url, code);
}

}  // namespace tessera::auth::detail
