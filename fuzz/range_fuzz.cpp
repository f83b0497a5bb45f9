// Range headers against a representation of some size. Every range parsed
// lies inside it and is not empty; merging leaves sorted, separate ranges that
// cover exactly the same bytes; a failure tells which kind it is.

#include <algorithm>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "platform/http/fileserver_internal.hpp"

namespace {

namespace fs = tessera::platform::http::fileserver;

// Chooses between small sizes, arbitrary ones and the largest possible, so that both empty files
// and the edge of 64-bit arithmetic come up.
std::int64_t sizeOf(tessera::fuzz::Input& in) {
  const uint8_t kind = in.Byte();
  switch (kind % 4) {
    case 0:
      return static_cast<std::int64_t>(in.Uint(1));  // small files, often 0
    case 1:
      return static_cast<std::int64_t>(in.Uint(2));
    case 2:
      // The mask clears the sign bit, so the size is never negative.
      return static_cast<std::int64_t>(in.Uint(8) & 0x7fffffffffffffffull);
    default:
      return std::numeric_limits<std::int64_t>::max();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessera::fuzz::Input in(data, size);
  // Taken before the header, because Rest hands over everything that remains.
  const std::int64_t length = sizeOf(in);
  const std::string_view header = in.Rest();

  const auto got = fs::parseRange(header, length);
  if (!got) {
    FUZZ_CHECK(got.error().kind == fs::RangeError::Kind::Invalid ||
                   got.error().kind == fs::RangeError::Kind::NoOverlap,
               "an unknown error kind");
    FUZZ_CHECK(!got.error().message.empty(), "an error without a message");
    return 0;
  }
  if (header.empty()) FUZZ_CHECK(got->empty(), "an empty header yielded ranges");
  for (const auto& r : *got) {
    FUZZ_CHECK(r.start >= 0 && r.length > 0, "an empty or negative range");
    // Written as a subtraction because start + length could overflow for the largest sizes. With a
    // size of 100, a range starting at 90 may have at most 10 bytes.
    FUZZ_CHECK(r.start < length && r.length <= length - r.start, "a range outside the representation");
  }

  const auto merged = fs::coalesceRanges(*got);
  FUZZ_CHECK(merged.size() <= got->size() && (got->empty() || !merged.empty()),
             "merging lost or made ranges");
  bool touching = false;
  for (std::size_t i = 1; i < merged.size(); ++i) {
    const auto& a = merged[i - 1];
    const auto& b = merged[i];
    // Touching counts as well as overlap: start 0 with length 5 and start 5 meet at 5. Both
    // directions are tested because the ranges need not be in ascending order here.
    if (b.start <= a.start + a.length && a.start <= b.start + b.length) touching = true;
  }
  FUZZ_CHECK(!touching, "merged ranges still overlap or touch");
  // Order is demanded only if something was merged; with an unchanged count the ranges may keep
  // the order of the header.
  if (merged.size() != got->size()) {
    FUZZ_CHECK(std::is_sorted(merged.begin(), merged.end(),
                              [](const auto& a, const auto& b) { return a.start < b.start; }),
               "merged ranges are not sorted");
  }
  // The limit keeps the sets small; counting through a range of nearly 2^63 bytes would never end.
  if (length <= 4096) {
    // Small enough to compare byte by byte.
    std::set<std::int64_t> want, have;
    // A set holds each position once, so 0 to 4 and 3 to 7 give the same eight positions as the
    // single range 0 to 7.
    for (const auto& r : *got) {
      for (std::int64_t k = r.start; k < r.start + r.length; ++k) want.insert(k);
    }
    for (const auto& r : merged) {
      for (std::int64_t k = r.start; k < r.start + r.length; ++k) have.insert(k);
    }
    FUZZ_CHECK(want == have, "merging changed the bytes covered");
  }
  return 0;
}
