/*
 * Checks the conversion between HTTP date text and the system clock in both directions, and the
 * text for the current time. Parsing and formatting are held against fixed instants. The current
 * date is parsed back and must lie between two clock readings taken around the call.
 */
#include "platform/http/date.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace tessera::platform::http {
namespace {

TEST(HttpDate, ParsesTheThreeFormsAndNothingElse) {
  using namespace std::chrono;
  const auto want = sys_days(year(1994) / November / 6) + hours(8) + minutes(49) + seconds(37);
  struct Case {
    std::string text;
    bool ok;
  };
  // All accepted rows stand for one instant, so the two-digit year 94 has to come out as 1994. The
  // row with a NUL passes its length of 34 explicitly: 29 characters of valid date, the NUL and
  // four more. Without the length the string would end at the NUL and be valid.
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

TEST(HttpDate, FormatsEveryFieldAtItsWidth) {
  using namespace std::chrono;
  struct Case {
    sys_seconds t;
    std::string want;
  };
  // The 1969 row is one second before the epoch. With 999 ms added it is at -1 ms, where cutting
  // towards zero would print 1970; the time has to be rounded down. The 2038 row is the first
  // second that a signed 32-bit count can't hold.
  const std::vector<Case> cases = {
      {sys_days(year(1970) / January / 1), "Thu, 01 Jan 1970 00:00:00 GMT"},
      {sys_days(year(1969) / December / 31) + hours(23) + minutes(59) + seconds(59), "Wed, 31 Dec 1969 23:59:59 GMT"},
      {sys_days(year(2000) / February / 29) + hours(12), "Tue, 29 Feb 2000 12:00:00 GMT"},
      {sys_days(year(2024) / January / 2) + hours(3) + minutes(4) + seconds(5), "Tue, 02 Jan 2024 03:04:05 GMT"},
      {sys_days(year(2038) / January / 19) + hours(3) + minutes(14) + seconds(8), "Tue, 19 Jan 2038 03:14:08 GMT"},
      {sys_days(year(2261) / December / 31) + hours(23) + minutes(59) + seconds(59), "Tue, 31 Dec 2261 23:59:59 GMT"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatHttpDate(system_clock::time_point(c.t)), c.want);
    // Parts of a second are cut, not rounded.
    EXPECT_EQ(FormatHttpDate(system_clock::time_point(c.t) + milliseconds(999)), c.want);
  }
}

// The once-a-second date is the current second's, also right after it turns.
TEST(HttpDate, CurrentDateFollowsTheClock) {
  using namespace std::chrono;
  for (int turn = 0; turn < 2; ++turn) {
    // Rounded down because the text carries whole seconds; an unrounded reading could be later
    // than the date parsed from it. The upper bound needs no rounding, and a second that turns
    // between the readings still passes.
    const auto before = floor<seconds>(system_clock::now());
    const std::string text(CurrentHttpDate());
    const auto after = system_clock::now();
    const auto t = ParseHttpDate(text);
    ASSERT_TRUE(t.has_value()) << text;
    EXPECT_GE(*t, before) << text;
    EXPECT_LE(*t, after) << text;
    if (turn == 0) {
      // Wait for the next second: the text cached in this one must not last.
      while (floor<seconds>(system_clock::now()) == before) std::this_thread::sleep_for(milliseconds(20));
    }
  }
}

}  // namespace
}  // namespace tessera::platform::http
