#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tessera::platform::text {

// Base64Encode writes data in RFC 4648 base64: A-Z a-z 0-9 + /, padded with
// "=" to a multiple of four.
std::string Base64Encode(std::string_view data);
// Base64URLEncode writes data in the URL-safe alphabet (A-Z a-z 0-9 - _), padded.
std::string Base64URLEncode(std::string_view data);
// Base64RawURLEncode writes data in the URL-safe alphabet without padding.
std::string Base64RawURLEncode(std::string_view data);

// Base64Decode reads the padded standard form, or nothing when text is
// malformed. Decoding is strict in every form: no line breaks, no missing or
// extra padding, no stray bits in the last character.
std::optional<std::string> Base64Decode(std::string_view text);
// Base64URLDecode reads the padded URL-safe form, or nothing when malformed.
std::optional<std::string> Base64URLDecode(std::string_view text);
// Base64RawURLDecode reads the unpadded URL-safe form, or nothing when malformed.
std::optional<std::string> Base64RawURLDecode(std::string_view text);

// Base64DecodeTo reads the padded standard form into out, reusing its
// capacity; false on malformed input, out is then unspecified.
bool Base64DecodeTo(std::string_view text, std::string& out);
// Base64EncodeTo appends the padded standard form of data to out.
void Base64EncodeTo(std::string_view data, std::string& out);

}  // namespace tessera::platform::text
