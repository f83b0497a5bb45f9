// Failed sign-ins per address and per login, on a clock the test moves.

#include "auth/throttle.hpp"

#include <gtest/gtest.h>

namespace tessera::auth {
namespace {

using namespace std::chrono_literals;

// Both tests of a running count and tests of a block share this clock: throttle asks the lambda
// for the time on demand, so adding to now moves its time at once, with no sleeping. now stands
// before throttle because members are initialised in declaration order.
class ThrottleTest : public ::testing::Test {
 protected:
  Throttle::Clock::time_point now{};
  Throttle throttle{ThrottleSettings{}, [this] { return now; }};

  void failTimes(int n, std::string_view address, std::string_view login) {
    for (int i = 0; i < n; ++i) throttle.Failure(address, login);
  }
};

TEST_F(ThrottleTest, FiveFailuresBlockTheAddressForEveryLogin) {
  // A new login each time keeps every login's count at one, so the block can come from the address
  // count alone.
  for (int i = 0; i < 4; ++i) {
    throttle.Failure("192.0.2.1", "user" + std::to_string(i));
    EXPECT_EQ(throttle.Check("192.0.2.1", "someone"), 0s) << i;
  }
  throttle.Failure("192.0.2.1", "user4");
  EXPECT_EQ(throttle.Check("192.0.2.1", "someone"), 60s);
  EXPECT_EQ(throttle.Check("192.0.2.2", "someone"), 0s) << "another address is not blocked";
}

TEST_F(ThrottleTest, FiveFailuresBlockTheLoginFromEveryAddress) {
  // The reverse case: five addresses with one failure each, so the login count is what reaches
  // five.
  for (int i = 0; i < 5; ++i) throttle.Failure("192.0.2." + std::to_string(i), "admin");
  EXPECT_EQ(throttle.Check("198.51.100.7", "admin"), 60s);
  EXPECT_EQ(throttle.Check("198.51.100.7", "client"), 0s);
}

TEST_F(ThrottleTest, BlocksDoubleUpToTheMaximum) {
  failTimes(5, "192.0.2.1", "admin");
  std::vector<std::chrono::seconds> blocks;
  // The fifth failure gives 60s. Each pass waits out the block exactly and fails once more, which
  // doubles the next one: 60, 120 and so on to 1920, then 3840 is cut to 3600.
  for (int i = 0; i < 9; ++i) {
    blocks.push_back(throttle.Check("192.0.2.1", "admin"));
    now += blocks.back();  // wait out the block, then fail once more
    ASSERT_EQ(throttle.Check("192.0.2.1", "admin"), 0s);
    throttle.Failure("192.0.2.1", "admin");
  }
  const std::vector<std::chrono::seconds> want = {60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s, 3600s};
  EXPECT_EQ(blocks, want);
}

TEST_F(ThrottleTest, TheWaitCountsDown) {
  failTimes(5, "192.0.2.1", "admin");
  now += 59s + 500ms;
  EXPECT_EQ(throttle.Check("192.0.2.1", "admin"), 1s) << "rounded up";
  now += 500ms;
  EXPECT_EQ(throttle.Check("192.0.2.1", "admin"), 0s);
}

TEST_F(ThrottleTest, OnlyFailuresWithinTheWindowCount) {
  failTimes(4, "192.0.2.1", "admin");
  now += 15min + 1s;
  throttle.Failure("192.0.2.1", "admin");
  EXPECT_EQ(throttle.Check("192.0.2.1", "admin"), 0s);
  // Spread out: never five within one window.
  for (int i = 0; i < 10; ++i) {
    // Failures at 0, 4, 8 and 12 minutes fit one 15-minute window; the fifth comes at 16, when the
    // first has dropped out.
    now += 4min;
    throttle.Failure("192.0.2.9", "spread");
    EXPECT_EQ(throttle.Check("192.0.2.9", "spread"), 0s) << i;
  }
}

TEST_F(ThrottleTest, AQuietWindowAfterABlockForgivesTheRun) {
  failTimes(5, "192.0.2.1", "admin");
  failTimes(1, "192.0.2.1", "admin");  // during the block: still counted, doubles it
  // The sixth failure made the block 120s. The clock passes that and a whole window, so the next
  // failure counts as a first one.
  now += 120s + 15min + 1s;
  throttle.Failure("192.0.2.1", "admin");
  EXPECT_EQ(throttle.Check("192.0.2.1", "admin"), 0s);
}

TEST_F(ThrottleTest, SuccessResetsTheLoginButNotTheAddress) {
  failTimes(4, "192.0.2.1", "client");
  throttle.Success("client");
  // Without the reset the login would stand at eight. The first address still holds its four, and
  // one failure for another login makes five.
  failTimes(4, "192.0.2.2", "client");
  EXPECT_EQ(throttle.Check("192.0.2.3", "client"), 0s) << "the login starts again from zero";
  throttle.Failure("192.0.2.1", "other");
  EXPECT_EQ(throttle.Check("192.0.2.1", "anyone"), 60s) << "the address keeps its five failures";
}

TEST(Throttle, MemoryIsBoundedLeastRecentlyUsedFirst) {
  Throttle::Clock::time_point now{};
  Throttle throttle(ThrottleSettings{.MaxEntries = 3}, [&] { return now; });
  for (int i = 0; i < 5; ++i) throttle.Failure("192.0.2.1", "old");
  EXPECT_EQ(throttle.Check("198.51.100.1", "old"), 60s);
  // Three other logins push "old" out; the address entry stays the most recent.
  for (const char* login : {"a", "b", "c"}) throttle.Failure("192.0.2.1", login);
  // The clock has not moved, so 0s here means the entry was evicted, not that its block ran out.
  EXPECT_EQ(throttle.Check("198.51.100.1", "old"), 0s);
  EXPECT_GT(throttle.Check("192.0.2.1", "new"), 0s);
}

TEST(Throttle, ClientAddress) {
  struct Case {
    std::string_view remote, want;
  };
  // A bare IPv6 address must keep its last group, although a colon precedes it as it would a port.
  for (const auto& c : std::vector<Case>{{"192.0.2.1:443", "192.0.2.1"},
                                         {"[2001:db8::1]:8443", "2001:db8::1"},
                                         {"2001:db8::1", "2001:db8::1"},
                                         {"192.0.2.1", "192.0.2.1"},
                                         {"", ""}}) {
    EXPECT_EQ(ClientAddress(c.remote), c.want) << c.remote;
  }
}

}  // namespace
}  // namespace tessera::auth
