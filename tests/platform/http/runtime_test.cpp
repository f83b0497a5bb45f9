#include "platform/http/runtime.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <filesystem>
#include <future>

namespace tessera::platform::http {
namespace {

std::size_t openDescriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Every loop opens a socket of its own and reports whether it could.
bool loopsOpenSockets(Runtime& rt) {
  for (unsigned i = 0; i < rt.IoThreads(); ++i) {
    std::promise<bool> done;
    boost::asio::post(rt.Io(i), [&rt, i, &done] {
      boost::system::error_code ec;
      {
        boost::asio::ip::tcp::socket s(rt.Io(i));
        s.open(boost::asio::ip::tcp::v4(), ec);
      }  // closed before the answer, so that the count after it holds
      done.set_value(!ec);
    });
    if (!done.get_future().get()) return false;
  }
  return true;
}

// The sockets opened at start to set aside their states are all closed
// again, and a tight descriptor table only makes the reservation smaller.
TEST(Runtime, ReservedSocketStatesLeaveNoDescriptorOpen) {
  struct Case {
    const char* name;
    bool reserve;
    rlim_t headroom;  // descriptors left free under the soft limit; 0: the limit as it is
  };
  const Case cases[] = {
      {"no reservation", false, 0},
      {"reservation", true, 0},
      {"reservation with 40 descriptors free", true, 40},
  };
  std::size_t withoutReserve = 0;
  {
    // Each loop's reactor takes a few descriptors of its own once it serves.
    Runtime plain(Runtime::Options{.IoThreads = 2, .LaneThreads = 1});
    ASSERT_TRUE(loopsOpenSockets(plain));
    withoutReserve = openDescriptors();
  }
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t before = openDescriptors();
    if (c.headroom > 0) {
      rlimit tight = saved;
      tight.rlim_cur = before + c.headroom;
      ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    }
    {
      Runtime rt(Runtime::Options{.IoThreads = 2, .LaneThreads = 1, .ReserveSockets = c.reserve});
      EXPECT_TRUE(loopsOpenSockets(rt));
      EXPECT_EQ(openDescriptors(), withoutReserve);
    }
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(openDescriptors(), before);
  }
}

}  // namespace
}  // namespace tessera::platform::http
