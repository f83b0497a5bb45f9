/*
 * Supplies in-memory and empty bodies and reads a body into a string under a size limit. A Read
 * that returns 0 marks the end, and both reading loops rely on that. ReadBody pairs each failure
 * with an HTTP status, which RefuseBody then turns into the answer.
 */
#include "platform/http/body.hpp"

#include <algorithm>
#include <charconv>
#include <cstring>

#include "platform/http/request.hpp"
#include "platform/http/response.hpp"

namespace tessera::platform::http {

std::expected<std::size_t, std::string> StringBody::Read(char* dst, std::size_t n) {
  // k never exceeds what is left, so pos_ stays within the data and the subtraction cannot wrap.
  // "abcdef" read 4 at a time gives 4, 2, then 0.
  const std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(dst, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

namespace {

class NoBody final : public Body {
 public:
  std::expected<std::size_t, std::string> Read(char*, std::size_t) override { return 0; }
};

}  // namespace

std::shared_ptr<Body> EmptyBody() {
  // NoBody has no state, so one instance can serve every caller.
  static const std::shared_ptr<Body> empty = std::make_shared<NoBody>();
  return empty;
}

std::expected<std::string, std::string> ReadAll(Body& body, std::size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) return out;
    // Checked before appending, so out never exceeds the limit; a body of exactly limit bytes
    // passes.
    if (out.size() + *n > limit) return std::unexpected(std::string("http: request body too large"));
    out.append(buf, *n);
  }
}

std::expected<std::string, BodyError> ReadBody(Request& r, std::size_t limit) {
  const std::string tooLarge = "http: request body too large";
  if (const std::string cl = r.Header.Get("Content-Length"); !cl.empty()) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    // The server has already refused malformed lengths; one that overflows is too large anyway.
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && n > limit))
      return std::unexpected(BodyError{StatusRequestEntityTooLarge, tooLarge});
  }
  if (!r.Body) return std::string();
  std::string out;
  char buf[16384];
  for (;;) {
    // One byte past the cap is enough to know that the body is too large.
    const std::size_t room = limit - out.size() + 1;
    auto n = r.Body->Read(buf, std::min(sizeof buf, room));
    if (!n) return std::unexpected(BodyError{StatusBadRequest, std::move(n.error())});
    if (*n == 0) return out;
    if (out.size() + *n > limit) return std::unexpected(BodyError{StatusRequestEntityTooLarge, tooLarge});
    out.append(buf, *n);
  }
}

void RefuseBody(ResponseWriter& w, const Request& r, const BodyError& e) {
  // The unread rest of the body would otherwise precede the next request on the connection. The
  // header is set before Error, since changes made once the answer has started are not sent.
  if (e.status == StatusRequestEntityTooLarge && r.Proto == "HTTP/1.1") w.Header().Set("Connection", "close");
  Error(w, e.message, e.status);
}

}  // namespace tessera::platform::http
