#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace tessera::common {

// n bytes from the operating system's cryptographic random source.
std::expected<std::string, std::string> GenerateRandomBytes(std::size_t n);
// n random bytes as URL-safe base64 with "=" padding: 4 * ceil(n / 3) characters.
std::expected<std::string, std::string> GenerateRandomString(std::size_t n);

}  // namespace tessera::common
