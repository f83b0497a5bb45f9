#pragma once

// The Range header grammar of the file server, apart so that tests and the
// fuzz target can reach it.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::platform::http::fileserver {

// ByteRange is one satisfiable range of a Range header: length bytes from
// offset start.
struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// RangeError says why a Range header yields no ranges.
struct RangeError {
  // Invalid: not a bytes range set we can read, so the header is ignored.
  // NoOverlap: well formed, but no range lies inside the representation.
  enum class Kind { Invalid, NoOverlap } kind = Kind::Invalid;
  std::string message;
};

// parseRange parses a Range header value against a representation of size
// bytes; an empty value yields no ranges.
std::expected<std::vector<ByteRange>, RangeError> parseRange(std::string_view s, std::int64_t size);

// coalesceRanges returns the ranges sorted and merged when any two of them
// overlap or touch; otherwise it returns them in the order the client asked
// for.
std::vector<ByteRange> coalesceRanges(std::vector<ByteRange> ranges);

}  // namespace tessera::platform::http::fileserver
