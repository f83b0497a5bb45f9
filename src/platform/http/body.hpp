#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tessera::platform::http {

// A request body read on the handler's thread. Reads block until the
// connection delivers data; a read of 0 bytes means the body is complete.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to n bytes into dst; 0 at the end; an error text when the
  // connection failed or the peer sent a malformed body.
  virtual std::expected<std::size_t, std::string> Read(char* dst, std::size_t n) = 0;
};

// A body that yields a fixed text; used to replay a body read in full.
class StringBody final : public Body {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  std::expected<std::size_t, std::string> Read(char* dst, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The body of every request that has none; shared, since it has no state.
std::shared_ptr<Body> EmptyBody();

// Reads a body to its end. limit bounds the bytes kept; more is an error.
std::expected<std::string, std::string> ReadAll(Body& body, std::size_t limit = SIZE_MAX);

}  // namespace tessera::platform::http
