#include <gtest/gtest.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/http2_client.hpp"
#include "platform/http/lane.hpp"
#include "platform/http/response.hpp"
#include "platform/http/runtime.hpp"
#include "platform/http/server.hpp"

namespace tessera::platform::http {
namespace {

using h2test::H2Client;
using h2test::TestCertificate;

struct ThreadInfo {
  std::string name;
  int policy;
  int nice;
};

std::vector<ThreadInfo> threadsOfThisProcess() {
  std::vector<ThreadInfo> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    const auto tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
    std::ifstream comm(entry.path() / "comm");
    std::string name;
    std::getline(comm, name);
    out.push_back({name, sched_getscheduler(tid), getpriority(PRIO_PROCESS, static_cast<id_t>(tid))});
  }
  return out;
}

// Lane work must take only what serving leaves: its threads sit the given
// number of nice levels below the process, the I/O threads stay where they are.
TEST(LaneThreads, SitBelowTheThreadsThatServe) {
  const int base = getpriority(PRIO_PROCESS, 0);
  for (const int nice : {0, 10, 19}) {
    Runtime runtime(Runtime::Options{.IoThreads = 2, .LaneThreads = 3, .LaneNice = nice});
    int lane = 0;
    for (const auto& t : threadsOfThisProcess()) {
      if (t.name == "tessera-lane") {
        ++lane;
        EXPECT_EQ(t.nice, std::min(19, base + nice)) << "nice " << nice;
        EXPECT_EQ(t.policy, SCHED_BATCH) << "nice " << nice;
      } else {
        EXPECT_EQ(t.nice, base) << t.name << ", nice " << nice;
        EXPECT_EQ(t.policy, SCHED_OTHER) << t.name << ", nice " << nice;
      }
    }
    EXPECT_EQ(lane, 3) << "nice " << nice;
  }
}

// A server whose lane has one thread, which /hold keeps until the test lets
// it go; /lane needs the lane for a moment.
class OneThreadLane {
 public:
  OneThreadLane() : runtime_(Runtime::Options{.IoThreads = 1, .LaneThreads = 1}) {
    const auto& cert = TestCertificate::Get();
    ServerConfig cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.CertFile = cert.cert;
    cfg.KeyFile = cert.key;
    cfg.Runtime = &runtime_;
    cfg.Handler = [this](ResponseWriter& w, Request& r) { route(w, r); };
    server_ = std::make_unique<Server>(std::move(cfg));
    if (auto started = server_->StartTLS(); !started) ADD_FAILURE() << started.error();
  }
  ~OneThreadLane() {
    Release();
    server_->Shutdown();
  }
  OneThreadLane(const OneThreadLane&) = delete;
  OneThreadLane& operator=(const OneThreadLane&) = delete;

  [[nodiscard]] int Port() const { return server_->Port(); }
  [[nodiscard]] bool Held() {
    std::lock_guard lock(mu_);
    return held_;
  }
  void Release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // Handlers of /lane that have got as far as asking for the lane.
  std::atomic<int> asked{0};

 private:
  void route(ResponseWriter& w, Request& r) {
    if (r.Url.Path == "/hold") {
      RunBlocking([&] {
        std::unique_lock lock(mu_);
        held_ = true;
        cv_.wait(lock, [&] { return released_; });
      });
      w.Write("held");
    } else if (r.Url.Path == "/lane") {
      ++asked;
      if (!RunBlocking([] {})) {
        ServiceUnavailable(w);
        return;
      }
      w.Write("ran");
    } else {
      NotFound(w, r);
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool released_ = false;
  Runtime runtime_;
  std::unique_ptr<Server> server_;
};

// A connection may have 32 lane jobs waiting. Streams the client resets give
// their places back at once, not when a lane thread comes round to drop them.
TEST(LaneBudget, AResetStreamGivesBackItsPlaceAtOnce) {
  constexpr int kBudget = 32;
  OneThreadLane server;
  H2Client holder(server.Port());
  const auto hold = holder.Submit("GET", "/hold");
  ASSERT_TRUE(holder.RunUntil([&] { return server.Held(); }));

  H2Client c(server.Port());
  std::vector<std::int32_t> waiting;
  for (int i = 0; i < kBudget; ++i) waiting.push_back(c.Submit("GET", "/lane"));
  ASSERT_TRUE(c.RunUntil([&] { return server.asked == kBudget; }));
  const auto refused = c.Submit("GET", "/lane");
  ASSERT_TRUE(c.Wait(refused));
  EXPECT_EQ(c.Response(refused).status, 503) << "the connection's budget is spent";
  EXPECT_FALSE(c.Response(refused).Header("retry-after").empty());

  for (const auto id : waiting) c.Reset(id);
  const auto next = c.Submit("GET", "/lane");
  // It has asked while the lane is still held, so its place can only come
  // from the reset streams.
  ASSERT_TRUE(c.RunUntil([&] { return server.asked == kBudget + 2; }));
  server.Release();
  ASSERT_TRUE(c.Wait(next));
  EXPECT_EQ(c.Response(next).status, 200);
  EXPECT_EQ(c.Response(next).body, "ran");
  ASSERT_TRUE(holder.Wait(hold));
  EXPECT_EQ(holder.Response(hold).body, "held");
  EXPECT_FALSE(c.GoAwayReceived());
}

}  // namespace
}  // namespace tessera::platform::http
