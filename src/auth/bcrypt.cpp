/*
 * Makes and checks bcrypt password hashes through libcrypt. Hashing starts from a setting built on
 * a random salt, checking from the stored hash itself, and both refuse passwords that are too long
 * or hold a NUL. Each call works in its own crypt_data, so calls on different threads do not
 * disturb each other.
 */
#include "auth/bcrypt.hpp"

#include <crypt.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace tessera::auth {

namespace {

constexpr std::size_t saltBytes = 16;

bool isBase64Char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/';
}

// Asks again after a signal or a short read, going on where the last call stopped. On false, errno
// still tells the reason and dst may be partly filled.
bool fillRandom(unsigned char* dst, std::size_t n) {
  while (n > 0) {
    const ssize_t got = ::getrandom(dst, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    dst += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// crypt(3) takes C strings: a NUL inside the password would cut it short.
bool hasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// Collects the differences of all bytes instead of stopping at the first, so the time does not
// tell how much of the hash matched.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

bool IsBcryptHash(std::string_view h) {
  // The size test comes first and keeps the fixed indexes in range. Seven characters of prefix and
  // 53 of salt and digest make 60.
  if (h.size() != 60 || h[0] != '$' || h[1] != '2' || h[3] != '$' || h[6] != '$') return false;
  if (h[2] != 'a' && h[2] != 'b' && h[2] != 'y') return false;
  if (h[4] < '0' || h[4] > '3' || h[5] < '0' || h[5] > '9') return false;
  const int cost = (h[4] - '0') * 10 + (h[5] - '0');
  // Two digits up to "39" get this far, so 32 to 39 are refused here.
  if (cost < 4 || cost > 31) return false;
  for (std::size_t i = 7; i < h.size(); ++i) {
    if (!isBase64Char(h[i])) return false;
  }
  return true;
}

std::expected<std::string, std::string> GenerateFromPassword(std::string_view password, int cost) {
  if (password.size() > BcryptMaxPasswordBytes) return std::unexpected("password is longer than 72 bytes");
  if (hasNul(password)) return std::unexpected("password contains a NUL byte");
  unsigned char salt[saltBytes];
  if (!fillRandom(salt, sizeof salt))
    return std::unexpected(std::string("random source: ") + std::strerror(errno));
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  if (crypt_gensalt_rn("$2a$", static_cast<unsigned long>(cost), reinterpret_cast<const char*>(salt),
                       sizeof salt, setting, sizeof setting) == nullptr) {
    return std::unexpected(std::string("bcrypt salt: ") + std::strerror(errno));
  }
  // On the heap because crypt_data takes tens of kilobytes; make_unique also zeroes it.
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const char* out = crypt_rn(pw.c_str(), setting, data.get(), sizeof(crypt_data));
  if (out == nullptr || !IsBcryptHash(out))
    return std::unexpected(std::string("bcrypt: ") + std::strerror(errno));
  // out points into data, so the text is copied before data is freed.
  return std::string(out);
}

bool CompareHashAndPassword(std::string_view hash, std::string_view password) {
  // bcrypt reads 72 bytes at most, and no stored hash comes from a longer
  // password: a longer one would only match on its prefix.
  if (!IsBcryptHash(hash) || hasNul(password) || password.size() > BcryptMaxPasswordBytes) return false;
  auto data = std::make_unique<crypt_data>();
  const std::string pw(password);
  const std::string setting(hash);
  // bcrypt reads version, cost and salt from the front of the setting, so the right password gives
  // back the whole stored hash.
  const char* out = crypt_rn(pw.c_str(), setting.c_str(), data.get(), sizeof(crypt_data));
  if (out == nullptr) return false;
  return constantTimeEqual(out, hash);
}

const std::string& DummyHash() {
  static const std::string hash = [] {
    unsigned char secret[24];
    std::string password = "dummy";
    if (fillRandom(secret, sizeof secret)) {
      // Letters only, so no NUL can get in; 5 + 24 = 29 bytes stay under the limit of 72.
      for (unsigned char c : secret) password += static_cast<char>('a' + c % 26);
    }
    auto h = GenerateFromPassword(password);
    // Without randomness the salt cannot be made either; any well-formed hash
    // of the default cost serves.
    return h ? *h : std::string("$2a$10$") + std::string(53, '.');
  }();
  return hash;
}

}  // namespace tessera::auth
