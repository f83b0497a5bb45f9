/*
 * Renders arbitrary bytes as a double-quoted literal and tells which code points are printable.
 * Quote consumes its input from the front: plain ASCII runs are copied whole, and whatever stops a
 * run is decoded by decodeRune, then escaped, or kept if IsPrint accepts it. Every pass removes at
 * least one byte, so the loop also ends on malformed input.
 */
#include "platform/text/quote.hpp"

#include <algorithm>

#include "platform/text/ascii.hpp"
#include "platform/text/print_table.hpp"

namespace tessera::platform::text {

namespace {


// Decodes one UTF-8 sequence at s; width 0 means the byte starts no valid
// sequence (overlong forms, surrogates and values past U+10FFFF included).
std::pair<char32_t, std::size_t> decodeRune(std::string_view s) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  // The first byte is read unchecked, so s must not be empty; cont checks the bounds of the later
  // ones.
  unsigned char c = b(0);
  if (c < 0x80) return {c, 1};
  auto cont = [&](std::size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 could only begin overlong forms of ASCII, so the range starts at C2.
  if (c >= 0xC2 && c <= 0xDF && cont(1)) return {static_cast<char32_t>(((c & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  if (c >= 0xE0 && c <= 0xEF && cont(1) && cont(2)) {
    char32_t r = ((c & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Checked on the decoded value: ED A0 80 has the right bit pattern but gives D800, a
    // surrogate.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {0, 0};
    return {r, 3};
  }
  if (c >= 0xF0 && c <= 0xF4 && cont(1) && cont(2) && cont(3)) {
    char32_t r = ((c & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return {0, 0};
    return {r, 4};
  }
  return {0, 0};
}

void appendHex(std::string& out, char32_t v, int digits) {
  for (int i = digits - 1; i >= 0; i--) out += LowerHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  const auto& t = detail::kPrintRanges;
  // Finds the first range that starts after r, so the one before it is the only candidate. This
  // needs the ranges sorted by lo and not overlapping.
  auto it = std::upper_bound(t.begin(), t.end(), r,
                             [](char32_t v, const detail::RuneRange& range) { return v < range.lo; });
  if (it == t.begin()) return false;
  --it;
  return r >= it->lo && r <= it->hi;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    // Plain ASCII runs are copied as they are.
    std::size_t plain = 0;
    // Bytes from 0x80 up end the run whether char is signed or not: they fail the first comparison
    // as negatives or the second as large values.
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7F && s[plain] != '"' && s[plain] != '\\')
      plain++;
    if (plain > 0) {
      out.append(s.substr(0, plain));
      s.remove_prefix(plain);
      continue;
    }
    auto [r, width] = decodeRune(s);
    if (width == 0) {
      out += "\\x";
      // Only one byte is escaped before decoding resumes, so valid text right after a bad byte
      // survives.
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    std::string_view raw = s.substr(0, width);
    s.remove_prefix(width);
    // Tested before IsPrint, which accepts both characters and would let them through unescaped.
    if (r == U'"' || r == U'\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrint(r)) {
      out += raw;
      continue;
    }
    switch (r) {
      case U'\a':
        out += "\\a";
        continue;
      case U'\b':
        out += "\\b";
        continue;
      case U'\f':
        out += "\\f";
        continue;
      case U'\n':
        out += "\\n";
        continue;
      case U'\r':
        out += "\\r";
        continue;
      case U'\t':
        out += "\\t";
        continue;
      case U'\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (r < U' ' || r == 0x7F) {
      out += "\\x";
      appendHex(out, r, 2);
    } else if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
  out += '"';
  return out;
}

}  // namespace tessera::platform::text
