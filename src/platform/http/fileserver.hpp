#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/fs.hpp"
#include "platform/http/response.hpp"

namespace tessera::platform::http {

// Serves the files of fs: the request path, rooted and cleaned, is the name
// opened. Directories are answered with their index.html or a listing; files
// with their content, with conditional requests and byte ranges. "/index.html"
// paths redirect to "./", and a trailing slash must match what the name is.
Handler FileServer(std::shared_ptr<FileSystem> fs);

// Answers with the content of one open file: Last-Modified, preconditions,
// Content-Type (from name's extension, else sniffed), ranges and HEAD. A
// Content-Type or ETag already set on w is used as it stands.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name,
                  std::chrono::system_clock::time_point modTime, std::int64_t size, File& content);

namespace fileserver {

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

struct RangeError {
  // Invalid: not a bytes range set we can read, so the header is ignored.
  // NoOverlap: well formed, but no range lies inside the representation.
  enum class Kind { Invalid, NoOverlap } kind = Kind::Invalid;
  std::string message;
};

// Parses a Range header value against a representation of size bytes; an
// empty value yields no ranges.
std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view s, std::int64_t size);

// When any two ranges overlap or touch, returns them sorted and merged;
// otherwise returns them in the order the client asked for.
std::vector<ByteRange> coalesceRanges(std::vector<ByteRange> ranges);

}  // namespace fileserver

}  // namespace tessera::platform::http
