#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

// The grammar of HTTP's ASCII text, kept once below both protocols.
namespace tessera::platform::text {

namespace detail {
// tchar as a table, inline: every field name of every answer is checked.
inline constexpr auto kTokenChars = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[static_cast<std::size_t>(c)] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();
}  // namespace detail

// IsTokenChar is true for the bytes of an RFC 9110 token (tchar).
inline bool IsTokenChar(char c) { return detail::kTokenChars[static_cast<unsigned char>(c)]; }

// IsToken is true for a non-empty token: a valid field name, method or cookie name.
inline bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(c)) return false;
  }
  return true;
}

// ToLower folds ASCII upper case to lower case and keeps every other byte.
constexpr char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ToLower returns s with ASCII upper case folded.
std::string ToLower(std::string_view s);

// EqualFold compares ASCII case-insensitively, as field names compare.
inline bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i] && ToLower(a[i]) != ToLower(b[i])) return false;
  }
  return true;
}

// TrimOWS drops optional whitespace (spaces and tabs) at both ends.
std::string_view TrimOWS(std::string_view s);

// HexValue is the value of one hex digit of either case, or -1.
int HexValue(char c);

// LowerHex and UpperHex hold the hex digits of either case, indexed by value.
inline constexpr char LowerHex[] = "0123456789abcdef";
inline constexpr char UpperHex[] = "0123456789ABCDEF";

// SanitizeHeaderValue replaces each CR, LF and NUL with a space, so that a
// value taken from outside can never split or end a header block.
std::string SanitizeHeaderValue(std::string_view v);

}  // namespace tessera::platform::text
