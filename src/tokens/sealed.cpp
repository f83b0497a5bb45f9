/*
 * Seals payloads into expiring tokens and opens them again. seal puts the payload and expiry into
 * a JSON envelope, deflates it, encrypts it with AES-GCM and encodes it as base64; open undoes
 * these steps in reverse and checks the expiry last. Cipher contexts, zlib streams and opening
 * buffers belong to one thread each, so they need no lock. The view that open returns points into
 * such a buffer and is valid only until the same thread calls open again.
 */
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <memory>

#include "platform/text/base64.hpp"
#include "tokens/tokens.hpp"

namespace tessera::tokens {
namespace {

// Encrypted data is laid out as nonce, ciphertext, tag, so 100 bytes of plaintext become 12 + 100
// + 16 = 128.
constexpr std::size_t nonceSize = 12;
constexpr std::size_t tagSize = 16;

// The key length alone selects the AES variant; callers must handle the null returned for any
// other length.
const EVP_CIPHER* cipherFor(std::size_t keyLength) {
  // Fetched once: an implicit fetch on every init costs a lookup.
  static EVP_CIPHER* const aes128 = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
  static EVP_CIPHER* const aes192 = EVP_CIPHER_fetch(nullptr, "AES-192-GCM", nullptr);
  static EVP_CIPHER* const aes256 = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  switch (keyLength) {
    case 16:
      return aes128;
    case 24:
      return aes192;
    case 32:
      return aes256;
    default:
      return nullptr;
  }
}

std::string keySizeError(std::size_t n) {
  return "invalid token key size " + std::to_string(n) + " (must be 16, 24 or 32 bytes)";
}

// One cipher context per thread, re-initialised for each use.
EVP_CIPHER_CTX* threadCipher() {
  struct Holder {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ~Holder() { EVP_CIPHER_CTX_free(ctx); }
  };
  // Freed when the thread ends. The pointer is null if the allocation failed, so callers test it.
  thread_local Holder h;
  return h.ctx;
}

// Decrypts into out (its capacity is reused).
std::expected<void, std::string> decryptTo(std::string_view data, std::string_view key, std::string& out) {
  const EVP_CIPHER* cipher = cipherFor(key.size());
  if (cipher == nullptr) return std::unexpected(keySizeError(key.size()));
  if (data.size() < nonceSize) return std::unexpected(std::string("ciphertext too short"));
  // Data of 12 to 27 bytes has a nonce but no room for a full tag, so it is reported like a wrong
  // tag.
  if (data.size() < nonceSize + tagSize) return std::unexpected(std::string("message authentication failed"));
  const auto* in = reinterpret_cast<const unsigned char*>(data.data());
  const std::size_t textSize = data.size() - nonceSize - tagSize;
  // The EVP calls take lengths as int.
  if (textSize > INT_MAX) return std::unexpected(std::string("ciphertext too long"));
  EVP_CIPHER_CTX* ctx = threadCipher();
  if (ctx == nullptr || EVP_DecryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(key.data()),
                                            in, nullptr) != 1) {
    return std::unexpected(std::string("cipher setup failed"));
  }
  out.resize(textSize);
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int len = 0, fin = 0;
  unsigned char tag[tagSize];
  // Copied because the control call takes a non-const pointer.
  std::memcpy(tag, in + nonceSize + textSize, tagSize);
  // GCM writes plaintext during the update, before anything is verified; only the final call
  // checks the tag, which must be set by then. On failure out is cleared so that no unverified
  // plaintext reaches the caller.
  if (EVP_DecryptUpdate(ctx, o, &len, in + nonceSize, static_cast<int>(textSize)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, static_cast<int>(tagSize), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx, o + len, &fin) != 1) {
    out.clear();
    return std::unexpected(std::string("message authentication failed"));
  }
  out.resize(static_cast<std::size_t>(len + fin));
  return {};
}

// Raw DEFLATE streams, one per thread for each direction, reset between uses.
struct Inflater {
  z_stream zs{};
  bool ready = false;
  // Negative window bits select raw DEFLATE without zlib header or checksum. Deflater has to use
  // the raw format too, or the streams would not match.
  Inflater() { ready = inflateInit2(&zs, -15) == Z_OK; }
  ~Inflater() {
    if (ready) inflateEnd(&zs);
  }
};
struct Deflater {
  z_stream zs{};
  bool ready = false;
  Deflater() { ready = deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK; }
  ~Deflater() {
    if (ready) deflateEnd(&zs);
  }
};

// Inflates one raw DEFLATE stream up to the end of its final block; what
// follows the final block is ignored.
bool inflateTo(std::string_view in, std::string& out) {
  thread_local Inflater inf;
  if (!inf.ready || inflateReset(&inf.zs) != Z_OK) return false;
  z_stream& zs = inf.zs;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  // Starts with all the capacity the buffer already has, or with four times the input plus 64 if
  // that is more: 100 bytes of input need at least 464.
  out.resize(std::max<std::size_t>(out.capacity(), in.size() * 4 + 64));
  std::size_t produced = 0;
  for (;;) {
    if (produced == out.size()) out.resize(out.size() * 2);
    // Set anew on each pass, since the resize above may have moved the buffer.
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = static_cast<uInt>(out.size() - produced);
    const int rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // No progress with a full output buffer just means more room is needed; with room left, it
    // means the input has run out, which is a failure.
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;
    out.clear();
    return false;  // corrupt, or input ended before the final block
  }
  out.resize(produced);
  return true;
}

bool deflateTo(std::string_view in, std::string& out) {
  thread_local Deflater def;
  if (!def.ready || deflateReset(&def.zs) != Z_OK) return false;
  z_stream& zs = def.zs;
  // deflateBound gives the worst-case size, so a single Z_FINISH call must reach the end of the
  // stream, and any other result counts as failure.
  out.resize(deflateBound(&zs, static_cast<uLong>(in.size())));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  if (deflate(&zs, Z_FINISH) != Z_STREAM_END) return false;
  out.resize(out.size() - zs.avail_out);
  return true;
}

// Buffers of the opening path, kept per thread so that opening a token
// allocates nothing once they have grown.
struct OpenBuffers {
  std::string ecsToken, csToken, sToken;
  Token envelope;
};

}  // namespace

std::expected<std::string, std::string> Encrypt(std::string_view data, std::string_view key) {
  const EVP_CIPHER* cipher = cipherFor(key.size());
  if (cipher == nullptr) return std::unexpected(keySizeError(key.size()));
  if (data.size() > INT_MAX) return std::unexpected(std::string("plaintext too long"));
  std::string out(nonceSize + data.size() + tagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // A fresh random nonce goes straight to the front of out and is used from there. Repeating a
  // nonce under the same key would break GCM's protection.
  if (RAND_bytes(o, static_cast<int>(nonceSize)) != 1)
    return std::unexpected(std::string("random source failed"));
  EVP_CIPHER_CTX* ctx = threadCipher();
  int len = 0, fin = 0;
  // The order matters: the tag exists only after the final call. GCM ciphertext is as long as its
  // plaintext, so the tag's place follows from data.size().
  if (ctx == nullptr ||
      EVP_EncryptInit_ex2(ctx, cipher, reinterpret_cast<const unsigned char*>(key.data()), o, nullptr) != 1 ||
      EVP_EncryptUpdate(ctx, o + nonceSize, &len, reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx, o + nonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, static_cast<int>(tagSize),
                          o + nonceSize + data.size()) != 1) {
    return std::unexpected(std::string("encryption failed"));
  }
  return out;
}

std::expected<std::string, std::string> Decrypt(std::string_view data, std::string_view key) {
  std::string out;
  if (auto r = decryptTo(data, key, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

namespace detail {

std::expected<std::string, std::string> seal(std::string_view key, std::string_view payload,
                                             std::chrono::system_clock::time_point expiration) {
  Token envelope;
  // Rounded down to whole seconds, as open does with the current time.
  envelope.ExpiresAt = std::chrono::floor<std::chrono::seconds>(expiration.time_since_epoch()).count();
  envelope.Data.data.assign(payload);
  const std::string sToken = platform::json::Marshal(envelope);
  std::string csToken;
  // Compression comes before encryption because ciphertext has no redundancy left to remove.
  if (!deflateTo(sToken, csToken)) return std::unexpected(std::string("compression failed"));
  auto ecsToken = Encrypt(csToken, key);
  if (!ecsToken) return std::unexpected(std::move(ecsToken.error()));
  return platform::text::Base64Encode(*ecsToken);
}

std::expected<std::string_view, std::string> open(std::string_view key, std::string_view becsToken) {
  thread_local OpenBuffers b;
  if (!platform::text::Base64DecodeTo(becsToken, b.ecsToken)) {
    return std::unexpected(std::string("failed to unbase64 token"));
  }
  // The detailed reason, such as a wrong key size, is replaced by one general message.
  if (!decryptTo(b.ecsToken, key, b.csToken)) return std::unexpected(std::string("failed to decrypt token"));
  if (!inflateTo(b.csToken, b.sToken)) return std::unexpected(std::string("failed to uncompress token"));
  // The envelope is reused, so it is reset to keep values of the thread's previous token from
  // showing through when the JSON lacks a field.
  b.envelope.ExpiresAt = 0;
  b.envelope.IssuedAt = 0;
  b.envelope.Data.data.clear();
  if (!platform::json::Unmarshal(b.sToken, b.envelope)) {
    return std::unexpected(std::string("failed to unmarshall token"));
  }
  const std::int64_t current = std::chrono::floor<std::chrono::seconds>(now().time_since_epoch()).count();
  // The expiry second itself still counts as valid: a token with ExpiresAt 100 opens at 100.9 and
  // fails from 101.
  if (b.envelope.ExpiresAt < current) return std::unexpected(std::string("token expired"));
  return std::string_view(b.envelope.Data.data);
}

}  // namespace detail
}  // namespace tessera::tokens
