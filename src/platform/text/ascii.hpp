#pragma once

#include <string>
#include <string_view>

// The grammar of HTTP's ASCII text, kept once below both protocols.
namespace tessera::platform::text {

// IsTokenChar is true for the bytes of an RFC 9110 token (tchar).
bool IsTokenChar(char c);

// IsToken is true for a non-empty token: a valid field name, method or cookie name.
bool IsToken(std::string_view s);

// ToLower folds ASCII upper case to lower case and keeps every other byte.
constexpr char ToLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// ToLower returns s with ASCII upper case folded.
std::string ToLower(std::string_view s);

// EqualFold compares ASCII case-insensitively, as field names compare.
bool EqualFold(std::string_view a, std::string_view b);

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
