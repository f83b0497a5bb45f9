#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tessera::platform::http {

// Body is a request body read on the handler's thread. Reads block until the
// connection delivers data; a read of 0 bytes means the body is complete.
class Body {
 public:
  virtual ~Body() = default;
  // Read reads up to n bytes into dst; 0 at the end; an error text when the
  // connection failed or the peer sent a malformed body.
  virtual std::expected<std::size_t, std::string> Read(char* dst, std::size_t n) = 0;
};

// StringBody is a body that yields a fixed text; used to replay a body read in
// full.
class StringBody final : public Body {
 public:
  // StringBody makes a body that yields data.
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  std::expected<std::size_t, std::string> Read(char* dst, std::size_t n) override;

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// The body of every request that has none; shared, since it has no state.
std::shared_ptr<Body> EmptyBody();

// ReadAll reads a body to its end. limit bounds the bytes kept; more is an
// error.
std::expected<std::string, std::string> ReadAll(Body& body, std::size_t limit = SIZE_MAX);

struct Request;
class ResponseWriter;

// MaxBodyBytes is what a handler that needs its whole body accepts, unless it
// says otherwise.
inline constexpr std::size_t MaxBodyBytes = 1 << 20;

// BodyError is why a body was not read: 413 when it is larger than the cap,
// 400 when the connection failed or the body was malformed.
struct BodyError {
  int status;
  std::string message;
};

// ReadBody reads the whole body of r, no more than limit bytes. A
// Content-Length above the cap is refused before any byte is read; a body
// without one (chunked, HTTP/2) is refused as soon as it passes the cap, so
// nothing beyond it is ever buffered. A request without a body reads as empty.
std::expected<std::string, BodyError> ReadBody(Request& r, std::size_t limit = MaxBodyBytes);

// RefuseBody answers a refused body: the error's status and text; a 413 over
// HTTP/1.1 also closes the connection, as the rest of the body stays unread.
void RefuseBody(ResponseWriter& w, const Request& r, const BodyError& e);

}  // namespace tessera::platform::http
