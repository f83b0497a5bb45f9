#include "platform/http/date.hpp"

#include <gtest/gtest.h>

namespace tessera::platform::http {
namespace {

TEST(HttpDate, ParsesTheThreeFormsAndNothingElse) {
  using namespace std::chrono;
  const auto want = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37);
  struct Case {
    std::string text;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", true},
      {"Sunday, 06-Nov-94 08:49:37 GMT", true},
      {"Sun Nov  6 08:49:37 1994", true},
      {"Sun, 06 Nov 1994 08:49:37 UTC", false},
      {"Fri, 30 Feb 2024 00:00:00 GMT", false},  // no rolling over into March
      {"Sun, 06 Nov 1994 24:00:00 GMT", false},
      {"Mon, 01 Jan 0001 00:00:00 GMT", false},  // beyond what the clock holds
      {"Fri, 31 Dec 9999 23:59:59 GMT", false},
      {std::string("Sun, 06 Nov 1994 08:49:37 GMT\0junk", 34), false},
      {"", false},
  };
  for (const auto& c : cases) {
    auto t = ParseHttpDate(c.text);
    EXPECT_EQ(t.has_value(), c.ok) << c.text;
    if (c.ok && t) {
      EXPECT_EQ(*t, system_clock::time_point(want)) << c.text;
    }
  }
  EXPECT_EQ(FormatHttpDate(system_clock::time_point(want)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

}  // namespace
}  // namespace tessera::platform::http
