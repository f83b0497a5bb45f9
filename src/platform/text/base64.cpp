/*
 * Encodes and decodes three base64 forms through one encoder and one decoder, which the public
 * functions call with an alphabet or its reverse table and a padding flag. The reverse tables are
 * computed at compile time from the same alphabets, so the two directions agree. Encoding appends
 * to its output while decoding replaces it.
 */
#include "platform/text/base64.hpp"

#include <array>
#include <cstdint>

namespace tessera::platform::text {
namespace {

constexpr std::string_view stdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view urlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps each byte to its index in the alphabet and every other byte to -1; in the standard table
// 'A' gives 0 and '/' gives 63.
constexpr std::array<std::int8_t, 256> reverse(std::string_view alphabet) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (std::size_t i = 0; i < alphabet.size(); ++i)
    t[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto stdReverse = reverse(stdAlphabet);
constexpr auto urlReverse = reverse(urlAlphabet);

void encode(std::string_view data, std::string_view alphabet, bool pad, std::string& out) {
  const auto* p = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t n = data.size();
  std::size_t at = out.size();
  // Padded output takes four characters per started group of three bytes; unpadded output is the
  // bit count divided by six, rounded up. Four bytes give 8 characters padded and (16 + 2) / 3 = 6
  // unpadded.
  out.resize(at + (pad ? (n + 2) / 3 * 4 : (n * 4 + 2) / 3));
  char* o = out.data() + at;
  std::size_t i = 0;
  for (; i + 3 <= n; i += 3) {
    std::uint32_t v = (p[i] << 16) | (p[i + 1] << 8) | p[i + 2];
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    *o++ = alphabet[(v >> 6) & 63];
    *o++ = alphabet[v & 63];
  }
  if (std::size_t rest = n - i; rest > 0) {
    // One leftover byte fills two characters and two fill three. The unused low bits stay zero,
    // which the last check in decode insists on.
    std::uint32_t v = p[i] << 16;
    if (rest == 2) v |= p[i + 1] << 8;
    *o++ = alphabet[v >> 18];
    *o++ = alphabet[(v >> 12) & 63];
    if (rest == 2) {
      *o++ = alphabet[(v >> 6) & 63];
    } else if (pad) {
      *o++ = '=';
    }
    if (pad) *o++ = '=';
  }
}

bool decode(std::string_view text, const std::array<std::int8_t, 256>& rev, bool pad, std::string& out) {
  out.clear();
  std::size_t n = text.size();
  std::size_t padding = 0;
  if (pad) {
    if (n % 4 != 0) return false;
    // At most two '=' are taken as padding; one further forward stays in the body and fails the
    // table lookup.
    if (n >= 1 && text[n - 1] == '=') {
      ++padding;
      if (n >= 2 && text[n - 2] == '=') ++padding;
    }
  } else if (n % 4 == 1) {
    // A single character after the last full group carries six bits, too few for a byte.
    return false;
  }
  std::size_t body = n - padding;  // characters carrying data
  // Rounds down: six characters hold 36 bits, which is four bytes and four leftover bits.
  out.resize(body * 3 / 4);
  char* o = out.data();
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < body; ++i) {
    int v = rev[static_cast<unsigned char>(text[i])];
    if (v < 0) return false;
    // Old bits fall off the top of acc, which does no harm because at most twelve low bits are
    // still unread.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *o++ = static_cast<char>((acc >> bits) & 0xff);
    }
  }
  // Leftover bits of the last character must be zero, so that every byte
  // string has exactly one encoding.
  return (acc & ((1u << bits) - 1)) == 0;
}

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  encode(data, stdAlphabet, true, out);
  return out;
}
std::string Base64URLEncode(std::string_view data) {
  std::string out;
  encode(data, urlAlphabet, true, out);
  return out;
}
std::string Base64RawURLEncode(std::string_view data) {
  std::string out;
  encode(data, urlAlphabet, false, out);
  return out;
}
void Base64EncodeTo(std::string_view data, std::string& out) { encode(data, stdAlphabet, true, out); }

bool Base64DecodeTo(std::string_view text, std::string& out) { return decode(text, stdReverse, true, out); }

std::optional<std::string> Base64Decode(std::string_view text) {
  std::string out;
  if (!decode(text, stdReverse, true, out)) return std::nullopt;
  return out;
}
std::optional<std::string> Base64URLDecode(std::string_view text) {
  std::string out;
  if (!decode(text, urlReverse, true, out)) return std::nullopt;
  return out;
}
std::optional<std::string> Base64RawURLDecode(std::string_view text) {
  std::string out;
  if (!decode(text, urlReverse, false, out)) return std::nullopt;
  return out;
}

}  // namespace tessera::platform::text
