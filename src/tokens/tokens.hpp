#pragma once

// Sealed tokens: any value the server hands to a client to bring back later.
// A value's JSON goes into an envelope with its expiry; the envelope's JSON is
// compressed (raw DEFLATE), encrypted (AES-GCM under the token key) and
// written as standard base64, which is safe in a cookie, a query or a header.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"
#include "platform/json/json.hpp"

namespace tessera::platform::pg {
class Pool;
}

namespace tessera::tokens {

// The envelope sealed around every payload.
struct Token {
  std::int64_t ExpiresAt = 0;  // seconds since the epoch
  std::int64_t IssuedAt = 0;   // never set here; accepted from other producers
  platform::json::Bytes Data;  // the payload's JSON

  static constexpr auto JsonFields() {
    using namespace platform::json;
    return Fields(Field("ExpiresAt", &Token::ExpiresAt), Field("iat", &Token::IssuedAt, OmitEmpty),
                  Field("Data", &Token::Data));
  }
};

// The clock behind every expiry computed or checked here; tests move it.
extern std::function<std::chrono::system_clock::time_point()> now;

struct manager;

namespace detail {
// Seals payload JSON with the given expiry.
std::expected<std::string, std::string> seal(std::string_view key, std::string_view payload,
                                             std::chrono::system_clock::time_point expiration);
// Opens a sealed token and returns its payload JSON. The view stays valid
// until the next opening on the same thread.
std::expected<std::string_view, std::string> open(std::string_view key, std::string_view becsToken);
void storeSealed(const manager& m, std::string_view payload, std::string_view hostName,
                 std::string_view cookieName, std::chrono::system_clock::duration duration,
                 platform::http::ResponseWriter& w);
struct Found {
  std::string token;
  bool checkXSRF = false;
};
// The token of a request: query "token", then the cookie, then the
// Authorization header (Bearer, or the password of Basic).
std::expected<Found, std::string> findToken(const platform::http::Request& r, std::string_view cookieName,
                                            bool checkXSRF);
}  // namespace detail

// The process-wide token key and debug flag; set once at start-up.
struct manager {
  std::string key;
  bool debugMode = false;

  template <class T>
  std::expected<std::string, std::string> CreateToken(
      const T& data, std::chrono::system_clock::time_point expiration) const {
    return detail::seal(key, platform::json::Marshal(data), expiration);
  }

  // Seals data for now() + duration and sets it as a cookie; answers 500 when
  // sealing fails.
  template <class T>
  void StoreData(const T& data, std::string_view hostName, std::string_view cookieName,
                 std::chrono::system_clock::duration duration, platform::http::ResponseWriter& w) const {
    detail::storeSealed(*this, platform::json::Marshal(data), hostName, cookieName, duration, w);
  }

  // Finds the request's token and opens it into v. The flag is true only for
  // a cookie token with checkXSRF: the caller must then check the XSRF header.
  template <class T>
  std::expected<bool, std::string> ExtractAndValidateToken(const platform::http::Request& r,
                                                           std::string_view cookieName, T& v,
                                                           bool checkXSRF) const {
    auto found = detail::findToken(r, cookieName, checkXSRF);
    if (!found) return std::unexpected(std::move(found.error()));
    if (auto opened = unstoreData(found->token, v); !opened)
      return std::unexpected(std::move(opened.error()));
    return found->checkXSRF;
  }

  template <class T>
  std::expected<void, std::string> unstoreData(std::string_view becsToken, T& v) const {
    auto payload = detail::open(key, becsToken);
    if (!payload) return std::unexpected(std::move(payload.error()));
    if (!platform::json::Unmarshal(*payload, v))
      return std::unexpected(std::string("failed to unmarshall token"));
    return {};
  }
};

extern manager Manager;

// Sets Manager from the key file, creating the key when the file cannot be
// loaded.
void Init(const std::string& keyfile, bool debug);
manager newManager(const std::string& keyfile, bool debug);

// With several instances on one database the key lives there: the first
// instance to start stores one (an insert only one can win), every instance
// reads it. An existing key file still wins for its own instance, and its key
// is the one offered, so a single machine moving to the database keeps its
// users signed in.
void Init(const std::string& keyfile, bool debug, platform::pg::Pool& database);
manager newManager(const std::string& keyfile, bool debug, platform::pg::Pool& database);

// AES-GCM with a fresh 12-byte nonce: nonce, ciphertext, 16-byte tag. The key
// length picks AES-128, -192 or -256.
std::expected<std::string, std::string> Encrypt(std::string_view data, std::string_view key);
std::expected<std::string, std::string> Decrypt(std::string_view data, std::string_view key);

}  // namespace tessera::tokens
