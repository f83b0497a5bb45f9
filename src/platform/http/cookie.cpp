/*
 * Builds Set-Cookie values and parses Cookie headers, with the same name and value byte rules in
 * both directions. Writing is lenient: String removes bad bytes from a value or path and leaves
 * out a domain that doesn't qualify. Reading is strict: one bad byte makes ReadCookies skip that
 * pair and go on with the next. No state is kept between calls.
 */
#include "platform/http/cookie.hpp"

#include <chrono>

#include "platform/http/date.hpp"
#include "platform/http/request.hpp"
#include "platform/text/ascii.hpp"

namespace tessera::platform::http {
namespace {

bool isCookieNameValid(std::string_view name) { return text::IsToken(name); }

// RFC 6265 cookie-octet, plus the blank and the comma, which are written
// inside double quotes.
bool validCookieValueByte(unsigned char c) {
  // Control bytes, DEL and everything outside ASCII are out; a ";" would end the value and begin
  // an attribute.
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Wider than the value rule: quotes and backslashes may stay, as only ";" ends an attribute.
bool validCookiePathByte(unsigned char c) { return c >= 0x20 && c < 0x7f && c != ';'; }

// Removes bad bytes one by one, so "a;b" becomes "ab". A value with a blank or comma is wrapped in
// double quotes, which parseCookieValue takes off again.
std::string sanitizeCookieValue(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (unsigned char c : v) {
    if (validCookieValueByte(c)) out += static_cast<char>(c);
  }
  if (out.empty()) return out;
  if (out.find_first_of(" ,") != std::string::npos) return '"' + out + '"';
  return out;
}

std::string sanitizeCookiePath(std::string_view v) {
  std::string out;
  out.reserve(v.size());
  for (unsigned char c : v) {
    if (validCookiePathByte(c)) out += static_cast<char>(c);
  }
  return out;
}

// Four decimal numbers 0-255 without leading zeros, separated by dots.
bool isIPv4(std::string_view s) {
  int parts = 0;
  std::size_t i = 0;
  // i may equal the size here, so "1.2.3." gets one more round and fails on its empty last part.
  while (i <= s.size()) {
    std::size_t j = i;
    int value = 0;
    while (j < s.size() && s[j] >= '0' && s[j] <= '9') {
      value = value * 10 + (s[j] - '0');
      // Checked after each digit, so a long run of digits stops before value can overflow.
      if (value > 255) return false;
      ++j;
    }
    const std::size_t len = j - i;
    if (len == 0 || (len > 1 && s[i] == '0')) return false;
    ++parts;
    if (j == s.size()) break;
    if (s[j] != '.' || parts == 4) return false;
    i = j + 1;
  }
  return parts == 4;
}

bool validCookieDomain(std::string_view v) { return IsCookieDomainName(v) || isIPv4(v); }

// Cookie values may come in double quotes; the bytes inside must be valid.
std::optional<std::string_view> parseCookieValue(std::string_view raw) {
  // A single quote character is no pair; it stays and then fails the byte check, as does a quote
  // further inside.
  if (raw.size() > 1 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
  for (unsigned char c : raw) {
    if (!validCookieValueByte(c)) return std::nullopt;
  }
  return raw;
}


}  // namespace

bool IsCookieDomainName(std::string_view s) {
  // The limit counts a leading dot too, since the dot is removed only afterwards.
  if (s.empty() || s.size() > 255) return false;
  if (s.front() == '.') s.remove_prefix(1);
  // Acts as if a dot stood before the name, so the first label obeys the same rules as later ones:
  // "-a" and "..a" are refused.
  char last = '.';
  bool letter = false;  // a name of digits only would be an address
  std::size_t partLen = 0;
  for (const char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) {
      letter = true;
      ++partLen;
    } else if (c >= '0' && c <= '9') {
      ++partLen;
    } else if (c == '-') {
      if (last == '.') return false;  // a label never starts with "-"
      ++partLen;
    } else if (c == '.') {
      if (last == '.' || last == '-') return false;
      if (partLen > 63 || partLen == 0) return false;
      partLen = 0;
    } else {
      return false;
    }
    last = c;
  }
  // No dot follows the last label, so its checks are made here. A name ending in one dot, like
  // "a.b.", passes.
  if (last == '-' || partLen > 63) return false;
  return letter;
}

// An invalid name yields empty text, which SetCookie takes as nothing to send. A domain that
// doesn't qualify costs only its attribute, and browsers then return the cookie just to the host
// that set it.
std::string Cookie::String() const {
  if (!isCookieNameValid(Name)) return {};
  std::string out = Name;
  out += '=';
  out += sanitizeCookieValue(Value);
  if (!Path.empty()) {
    out += "; Path=";
    out += sanitizeCookiePath(Path);
  }
  if (!Domain.empty() && validCookieDomain(Domain)) {
    // A leading dot is obsolete; browsers ignore it anyway.
    std::string_view d = Domain;
    if (d.front() == '.') d.remove_prefix(1);
    out += "; Domain=";
    out += d;
  }
  if (Expires) {
    using namespace std::chrono;
    // Dates before 1601 cannot be written in cookie date form.
    if (year_month_day(floor<days>(*Expires)).year() >= year(1601)) {
      out += "; Expires=";
      out += FormatHttpDate(*Expires);
    }
  }
  // Zero writes nothing, which leaves the lifetime to Expires or, without that, to the browser
  // session.
  if (MaxAge > 0) {
    out += "; Max-Age=";
    out += std::to_string(MaxAge);
  } else if (MaxAge < 0) {
    out += "; Max-Age=0";
  }
  if (HttpOnly) out += "; HttpOnly";
  if (Secure) out += "; Secure";
  switch (SameSite) {
    case SameSiteMode::Default:
      break;
    case SameSiteMode::Lax:
      out += "; SameSite=Lax";
      break;
    case SameSiteMode::Strict:
      out += "; SameSite=Strict";
      break;
    case SameSiteMode::None:
      out += "; SameSite=None";
      break;
  }
  return out;
}

void SetCookie(ResponseWriter& w, const Cookie& c) {
  std::string v = c.String();
  if (!v.empty()) w.Header().Add("Set-Cookie", std::move(v));
}

// Splits each Cookie field at ";" and each part at its first "=". For example, `a=1; b; c="x=y"`
// gives a with "1", b with an empty value and c with "x=y".
std::vector<Cookie> ReadCookies(const Header& h, std::string_view name) {
  std::vector<Cookie> cookies;
  for (const auto& field : h.Fields()) {
    // An exact comparison, so it relies on field names being stored in this spelling.
    if (field.first != "Cookie") continue;
    std::string_view line = text::TrimOWS(field.second);
    while (!line.empty()) {
      std::string_view part;
      if (const auto semi = line.find(';'); semi != std::string_view::npos) {
        part = line.substr(0, semi);
        line.remove_prefix(semi + 1);
      } else {
        part = line;
        line = {};
      }
      part = text::TrimOWS(part);
      if (part.empty()) continue;
      std::string_view key = part, raw;
      if (const auto eq = part.find('='); eq != std::string_view::npos) {
        key = part.substr(0, eq);
        raw = part.substr(eq + 1);
      }
      if (!isCookieNameValid(key)) continue;
      // Cookie names are case-sensitive, so they are compared as they stand.
      if (!name.empty() && key != name) continue;
      auto value = parseCookieValue(raw);
      if (!value) continue;
      Cookie c;
      c.Name = std::string(key);
      c.Value = std::string(*value);
      cookies.push_back(std::move(c));
    }
  }
  return cookies;
}

// Browsers are expected to send cookies with longer paths first, so among equal names the first is
// usually the most specific.
std::optional<Cookie> GetCookie(const Request& r, std::string_view name) {
  auto cookies = ReadCookies(r.Header, name);
  if (cookies.empty()) return std::nullopt;
  return std::move(cookies.front());
}

}  // namespace tessera::platform::http
