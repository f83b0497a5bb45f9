#include "platform/http/body.hpp"

#include <algorithm>
#include <cstring>

namespace tessera::platform::http {

std::expected<std::size_t, std::string> StringBody::Read(char* dst, std::size_t n) {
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
    if (out.size() + *n > limit) return std::unexpected(std::string("http: request body too large"));
    out.append(buf, *n);
  }
}

}  // namespace tessera::platform::http
