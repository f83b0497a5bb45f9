/*
 * Draws random bytes from OpenSSL and offers them raw or as URL-safe base64 text, passing a failed
 * draw on as an error instead of partial output.
 */
#include "common/random.hpp"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <climits>

#include "platform/text/base64.hpp"

namespace tessera::common {

std::expected<std::string, std::string> GenerateRandomBytes(std::size_t n) {
  std::string out(n, '\0');
  // RAND_bytes takes an int count; draw large requests in slices.
  std::size_t done = 0;
  while (done < n) {
    // The cap keeps the cast within int: INT_MAX + 5 bytes take two rounds, INT_MAX and then 5,
    // while a request for zero skips the loop and gives an empty string.
    const int chunk = static_cast<int>(std::min<std::size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      char buf[256];
      ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
      return std::unexpected(std::string("random source failed: ") + buf);
    }
    done += static_cast<std::size_t>(chunk);
  }
  return out;
}

std::expected<std::string, std::string> GenerateRandomString(std::size_t n) {
  auto bytes = GenerateRandomBytes(n);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  return platform::text::Base64URLEncode(*bytes);
}

}  // namespace tessera::common
