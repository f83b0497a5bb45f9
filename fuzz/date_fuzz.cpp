// HTTP dates. Whatever parses formats to an IMF-fixdate that parses back to
// the same second; an input already in that form formats back to itself when
// its weekday is right; and any second the system clock can hold survives the trip.

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

#include "check.hpp"
#include "platform/http/date.hpp"

namespace {

namespace http = tessera::platform::http;
using namespace std::chrono;

bool looksFixdate(std::string_view s) {
  // "Sun, 06 Nov 1994 08:49:37 GMT"
  if (s.size() != 29 || s[3] != ',' || s[4] != ' ' || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
      s[19] != ':' || s[22] != ':' || !s.ends_with(" GMT")) {
    return false;
  }
  for (int i : {5, 6, 12, 13, 14, 15, 17, 18, 20, 21, 23, 24}) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // Text after a NUL byte, dates the clock cannot hold and fields out of
  // range ("30 Feb", "24:00:00") are refused, never rolled over.
  if (text.find('\0') != std::string_view::npos) FUZZ_CHECK(!http::ParseHttpDate(text), "text after a NUL was read");
  if (const auto t = http::ParseHttpDate(text)) {
    FUZZ_CHECK(floor<seconds>(*t) == *t, "a parsed date has a fraction of a second");
    const std::string f = http::FormatHttpDate(*t);
    FUZZ_CHECK(looksFixdate(f), "a date does not format as an IMF-fixdate");
    const auto back = http::ParseHttpDate(f);
    FUZZ_CHECK(back && *back == *t, "a formatted date does not parse back");
    // Same date and time fields, and a weekday that fits: the same text.
    if (looksFixdate(text) && f.substr(0, 3) == text.substr(0, 3)) {
      // Names are read in any letter case.
      FUZZ_CHECK(std::equal(f.begin(), f.end(), text.begin(), text.end(),
                            [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) ==
                                     std::tolower(static_cast<unsigned char>(b));
                            }),
                 "an IMF-fixdate formats back to other text");
    }
  }

  if (size >= 8) {
    std::int64_t raw = 0;
    for (int i = 0; i < 8; ++i) raw = (raw << 8) | data[i];
    // Seconds from 1678-01-01 to 2261-12-31 23:59:59, what a time point of
    // the system clock (nanoseconds in 64 bits) can hold.
    constexpr std::int64_t lo = -9214560000, hi = 9214646399;
    const std::int64_t secs = lo + static_cast<std::int64_t>(static_cast<std::uint64_t>(raw) %
                                                             static_cast<std::uint64_t>(hi - lo + 1));
    const system_clock::time_point t{seconds(secs)};
    const std::string f = http::FormatHttpDate(t);
    FUZZ_CHECK(looksFixdate(f), "a time does not format as an IMF-fixdate");
    const auto back = http::ParseHttpDate(f);
    FUZZ_CHECK(back && *back == t, "a formatted time does not parse back");
  }
  return 0;
}
