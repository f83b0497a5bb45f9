/*
 * Holds the out-of-line helpers for ASCII text: case folding, trimming, hex digits and header
 * value cleaning.
 */
#include "platform/text/ascii.hpp"

#include <algorithm>

namespace tessera::platform::text {

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ToLower(c);
  return out;
}

// The result points into s and must not outlive its storage.
std::string_view TrimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string SanitizeHeaderValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    // Bytes are replaced one for one, so the length stays: CR LF becomes two spaces.
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

}  // namespace tessera::platform::text
