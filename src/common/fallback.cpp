#include "common/fallback.hpp"

namespace tessera::common {

namespace http = platform::http;

std::expected<std::unique_ptr<http::File>, http::FsError> FallBackWrapper::Open(std::string_view name) {
  auto f = Assets->Open(name);
  // Only the last element's extension counts: /release-1.2/page is a route.
  if (!f && f.error().IsNotExist() && http::PathExt(name).empty()) return Assets->Open("index.html");
  return f;
}

}  // namespace tessera::common
