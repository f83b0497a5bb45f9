// The pipe between a handler's coroutine and its connection, and the worker
// lane, driven on an event loop of their own: no socket involved.

#include "platform/http/pipe.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/lane.hpp"
#include "platform/http/lane_impl.hpp"

namespace tessera::platform::http::detail {
namespace {

namespace asio = boost::asio;

// A reader coroutine, and the other side's steps run one at a time between
// its suspensions, in the order given.
struct Loop {
  asio::io_context io{1};
  std::vector<std::string> events;
  void Step(std::function<void()> f) { asio::post(io, std::move(f)); }
  void Run() { io.run(); }
};

TEST(Pipe, ReaderWaitsForBytesThenSeesTheEnd) {
  Loop loop;
  Pipe pipe(loop.io.get_executor(), 0);
  Spawn(loop.io.get_executor(), [&](asio::yield_context y) {
    char buf[8];
    for (;;) {
      auto n = pipe.Read(buf, sizeof buf, y);
      ASSERT_TRUE(n.has_value());
      if (*n == 0) break;
      loop.events.push_back("read " + std::string(buf, *n));
    }
    loop.events.push_back("end");
  });
  loop.Step([&] { loop.events.push_back("put"); pipe.Put("abc"); });
  loop.Step([&] { pipe.Put("0123456789"); pipe.End(); });
  loop.Run();
  // The reader ran first and waited; each read returns at most its buffer.
  ASSERT_GE(loop.events.size(), 3u);
  EXPECT_EQ(loop.events.front(), "put");
  EXPECT_EQ(loop.events.back(), "end");
  std::string all;
  for (std::size_t i = 1; i + 1 < loop.events.size(); ++i) {
    const std::string piece = loop.events[i].substr(5);
    EXPECT_LE(piece.size(), 8u);
    all += piece;
  }
  EXPECT_EQ(all, "abc0123456789");
}

// The connection side takes bytes whenever the writer has suspended; the
// writer never holds more than the capacity.
TEST(Pipe, WriterWaitsForRoom) {
  Loop loop;
  Pipe pipe(loop.io.get_executor(), 4);
  std::size_t most = 0;
  std::string taken;
  bool writerDone = false;
  std::function<void()> drain = [&] {
    most = std::max(most, pipe.Buffered());
    char buf[3];
    taken.append(buf, pipe.Take(buf, sizeof buf));
    if (!writerDone || pipe.Buffered() > 0) loop.Step(drain);
  };
  Spawn(loop.io.get_executor(), [&](asio::yield_context y) {
    std::string_view data = "abcdefghijklmnopqrstuvwxyz";
    while (!data.empty()) {
      ASSERT_TRUE(pipe.WaitRoom(y));
      data.remove_prefix(pipe.Put(data));
    }
    writerDone = true;
  });
  loop.Step(drain);
  loop.Run();
  EXPECT_EQ(taken, "abcdefghijklmnopqrstuvwxyz");
  EXPECT_EQ(most, 4u);
}

// A writer that found the pipe full sleeps until half of it has drained,
// not for every piece taken, and the bytes still come out in order.
TEST(Pipe, FullWriterResumesAtHalf) {
  Loop loop;
  Pipe pipe(loop.io.get_executor(), 8);
  std::vector<std::size_t> resumedAt;
  std::string taken;
  bool writerDone = false;
  std::function<void()> drain = [&] {
    char c;
    taken.append(&c, pipe.Take(&c, 1));
    if (!writerDone || pipe.Buffered() > 0) loop.Step(drain);
  };
  Spawn(loop.io.get_executor(), [&](asio::yield_context y) {
    std::string_view data = "abcdefghijklmnopqrstuvwxyz";
    while (!data.empty()) {
      const bool full = pipe.Buffered() >= 8;
      ASSERT_TRUE(pipe.WaitRoom(y));
      if (full) resumedAt.push_back(pipe.Buffered());
      data.remove_prefix(pipe.Put(data));
    }
    writerDone = true;
  });
  loop.Step(drain);
  loop.Run();
  EXPECT_EQ(taken, "abcdefghijklmnopqrstuvwxyz");
  ASSERT_FALSE(resumedAt.empty());
  for (auto at : resumedAt) EXPECT_LE(at, 4u);
}

// Lent bytes stay in the writer's buffer: the writer resumes only once they
// are all taken (or their short rest copied), the buffer is reused at once,
// and what is taken keeps the order of puts and lends.
TEST(Pipe, LenderResumesOnceItsBytesAreTaken) {
  struct Case {
    const char* name;
    std::size_t takeEach;  // bytes the connection takes per step
    std::size_t keepRest;  // KeepLentRest after each take (0: never)
  };
  for (const Case& tc : {Case{"taken whole", 5, 0}, Case{"rest copied", 5, 3}, Case{"one by one", 1, 0}}) {
    SCOPED_TRACE(tc.name);
    Loop loop;
    Pipe pipe(loop.io.get_executor(), 4);
    std::string taken;
    std::vector<std::size_t> resumedWith;  // bytes buffered when the lender went on
    bool writerDone = false;
    std::function<void()> drain = [&] {
      std::string buf(tc.takeEach, '\0');
      taken.append(buf.data(), pipe.Take(buf.data(), buf.size()));
      if (tc.keepRest > 0) pipe.KeepLentRest(tc.keepRest);
      if (!writerDone || pipe.Buffered() > 0) loop.Step(drain);
    };
    Spawn(loop.io.get_executor(), [&](asio::yield_context y) {
      std::string mine;
      pipe.Put("ab");
      for (const char* part : {"cdefghijkl", "mnopqrstuvwx"}) {
        mine = part;
        pipe.Lend(mine);
        ASSERT_TRUE(pipe.WaitRoom(y));
        resumedWith.push_back(pipe.Buffered());
        mine.assign(mine.size(), '#');  // the pipe must not look at it again
      }
      pipe.Put("yz");
      writerDone = true;
    });
    loop.Step(drain);
    loop.Run();
    EXPECT_EQ(taken, "abcdefghijklmnopqrstuvwxyz");
    ASSERT_EQ(resumedWith.size(), 2u);
    for (auto left : resumedWith) EXPECT_LE(left, tc.keepRest);
  }
}

TEST(Pipe, CloseReleasesALender) {
  Loop loop;
  Pipe pipe(loop.io.get_executor(), 4);
  std::optional<bool> room;
  const std::string mine = "abcdefgh";
  Spawn(loop.io.get_executor(), [&](asio::yield_context y) {
    pipe.Lend(mine);
    room = pipe.WaitRoom(y);
  });
  loop.Step([&] {
    char c;
    pipe.Take(&c, 1);
    pipe.Close();
  });
  loop.Run();
  EXPECT_EQ(room, std::optional<bool>(false));
  EXPECT_EQ(pipe.Buffered(), 0u);
}

TEST(Pipe, CloseReleasesAWaitingWriter) {
  Loop loop;
  Pipe pipe(loop.io.get_executor(), 4);
  std::optional<bool> room;
  Spawn(loop.io.get_executor(), [&](asio::yield_context y) {
    pipe.Put("abcdefgh");
    room = pipe.WaitRoom(y);
  });
  loop.Step([&] { pipe.Close(); });
  loop.Run();
  EXPECT_EQ(room, std::optional<bool>(false));
}

TEST(Pipe, CloseFailsAWaitingReader) {
  Loop loop;
  Pipe pipe(loop.io.get_executor(), 0);
  std::optional<bool> failed;
  Spawn(loop.io.get_executor(), [&](asio::yield_context y) {
    char buf[4];
    failed = !pipe.Read(buf, sizeof buf, y).has_value();
  });
  loop.Step([&] { pipe.Close(); });
  loop.Run();
  EXPECT_EQ(failed, std::optional<bool>(true));
}

// RunBlocking from a coroutine: the work runs on a lane thread, the request
// resumes on its own loop's thread; a full queue refuses without running it;
// cancelled work is dropped before it runs.
TEST(Lane, WorkRunsOffTheLoopAndResumesOnIt) {
  Loop loop;
  Lane lane(2, 4);
  std::thread::id loopThread, workThread, resumedOn;
  bool ran = false;
  Spawn(loop.io.get_executor(), [&](asio::yield_context y) {
    RequestScope scope{&y, &lane, std::make_shared<std::atomic<bool>>(false), nullptr, 0};
    ScopeGuard guard(&scope);
    loopThread = std::this_thread::get_id();
    ran = RunBlocking([&] { workThread = std::this_thread::get_id(); });
    resumedOn = std::this_thread::get_id();
  });
  loop.Run();
  EXPECT_TRUE(ran);
  EXPECT_NE(workThread, loopThread);
  EXPECT_EQ(resumedOn, loopThread);
}

// The lane's one thread is held by a job that waits for the test; the
// request's work then either finds the queue full, or waits in it and is
// cancelled before the thread comes free. Neither runs it.
TEST(Lane, FullQueueAndCancelledWorkAreNotRun) {
  struct Case {
    const char* name;
    std::size_t queue;
    bool fill;  // a second job takes the one queue slot
  };
  for (const Case c : {Case{"full", 1, true}, Case{"cancelled", 4, false}}) {
    Loop loop;
    Lane lane(1, c.queue);
    std::promise<void> started, release;
    auto released = release.get_future().share();
    ASSERT_TRUE(lane.TryPost([&started, released] {
      started.set_value();
      released.wait();
    }));
    started.get_future().wait();
    if (c.fill) {
      ASSERT_TRUE(lane.TryPost([] {}));
    }
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    bool workRan = false;
    std::optional<bool> ran;
    Spawn(loop.io.get_executor(), [&](asio::yield_context y) {
      RequestScope scope{&y, &lane, cancelled, nullptr, 0};
      ScopeGuard guard(&scope);
      ran = RunBlocking([&] { workRan = true; });
    });
    loop.Step([&] {
      cancelled->store(true);
      release.set_value();
    });
    loop.Run();
    EXPECT_EQ(ran, std::optional<bool>(false)) << c.name;
    EXPECT_FALSE(workRan) << c.name;
  }
}

TEST(Lane, OutsideARequestWorkRunsInline) {
  const auto here = std::this_thread::get_id();
  std::thread::id ranOn;
  EXPECT_TRUE(RunBlocking([&] { ranOn = std::this_thread::get_id(); }));
  EXPECT_EQ(ranOn, here);
}

TEST(Lane, ExceptionsReachTheRequest) {
  Loop loop;
  Lane lane(1, 4);
  std::string caught;
  Spawn(loop.io.get_executor(), [&](asio::yield_context y) {
    RequestScope scope{&y, &lane, std::make_shared<std::atomic<bool>>(false), nullptr, 0};
    ScopeGuard guard(&scope);
    try {
      RunBlocking([] { throw std::runtime_error("database is locked"); });
    } catch (const std::exception& e) {
      caught = e.what();
    }
  });
  loop.Run();
  EXPECT_EQ(caught, "database is locked");
}

}  // namespace
}  // namespace tessera::platform::http::detail
