#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessera::platform::text {

// RFC 4648 base64. The padded forms write "=" to a multiple of four; the raw
// forms write none. Decoding is strict: no line breaks, no missing or extra
// padding, no stray bits in the last character.
std::string Base64Encode(std::string_view data);        // A-Z a-z 0-9 + /, padded
std::string Base64URLEncode(std::string_view data);     // A-Z a-z 0-9 - _, padded
std::string Base64RawURLEncode(std::string_view data);  // URL alphabet, no padding

std::optional<std::string> Base64Decode(std::string_view text);
std::optional<std::string> Base64URLDecode(std::string_view text);
std::optional<std::string> Base64RawURLDecode(std::string_view text);

// Standard alphabet with padding into out (its capacity is reused); false on
// malformed input, out is then unspecified.
bool Base64DecodeTo(std::string_view text, std::string& out);
// Appends the standard padded encoding of data to out.
void Base64EncodeTo(std::string_view data, std::string& out);

}  // namespace tessera::platform::text
