#include "platform/http/runtime.hpp"

#include <sched.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <malloc.h>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/lane_impl.hpp"
#include "platform/http/server_internal.hpp"

namespace tessera::platform::http {

namespace {

using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// The cores this process may run on (taskset and cgroups narrow them), at
// least two.
unsigned cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(2u, static_cast<unsigned>(CPU_COUNT(&set)));
  return std::max(2u, std::thread::hardware_concurrency());
}

// An exception that escapes a completion ends that completion only, never
// the process.
void runLoop(boost::asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      detail::LogServerError(std::string("http: uncaught error in a connection: ") + e.what());
    } catch (...) {
      detail::LogServerError("http: uncaught error in a connection");
    }
  }
}

}  // namespace

struct Runtime::Impl {
  std::vector<std::unique_ptr<boost::asio::io_context>> loops;
  std::unique_ptr<boost::asio::steady_timer> trimTimer;  // after loops: it goes first
  std::chrono::seconds trimEvery{0};
  std::vector<std::optional<Guard>> guards;
  std::vector<std::thread> threads;
  std::unique_ptr<detail::Lane> lane;
  bool joined = false;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) : impl_(std::make_unique<Impl>()) {
  const unsigned io = options.IoThreads > 0 ? options.IoThreads : cores();
  const unsigned lane = options.LaneThreads > 0 ? options.LaneThreads : cores();
  const std::size_t queue = options.LaneQueue > 0 ? options.LaneQueue : 64 * static_cast<std::size_t>(lane);
  impl_->lane = std::make_unique<detail::Lane>(lane, queue, options.LaneNice);
  for (unsigned i = 0; i < io; ++i) {
    // One thread per loop: the hint lets Asio skip what it needs for several.
    impl_->loops.push_back(std::make_unique<boost::asio::io_context>(1));
    impl_->guards.emplace_back(boost::asio::make_work_guard(*impl_->loops.back()));
  }
  impl_->trimEvery = options.TrimEvery;
  if (impl_->trimEvery.count() > 0) {
    impl_->trimTimer = std::make_unique<boost::asio::steady_timer>(*impl_->loops.front());
    scheduleTrim();
  }
  for (auto& loop : impl_->loops) impl_->threads.emplace_back([ctx = loop.get()] { runLoop(*ctx); });
}

// glibc keeps freed memory in its arenas; malloc_trim hands the free pages
// back. It runs on the lane, which it may hold for a few milliseconds.
void Runtime::scheduleTrim() {
  impl_->trimTimer->expires_after(impl_->trimEvery);
  impl_->trimTimer->async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    impl_->lane->TryPost([] { malloc_trim(0); });
    scheduleTrim();
  });
}

Runtime::~Runtime() {
  Stop();
  Join();
}

unsigned Runtime::IoThreads() const { return static_cast<unsigned>(impl_->loops.size()); }

boost::asio::io_context& Runtime::Io(unsigned i) { return *impl_->loops[i % impl_->loops.size()]; }

detail::Lane& Runtime::Lane() { return *impl_->lane; }

void Runtime::Stop() {
  if (impl_->trimTimer) boost::asio::post(*impl_->loops.front(), [this] { impl_->trimTimer->cancel(); });
  impl_->lane->Stop();
  for (auto& g : impl_->guards) g.reset();
  for (auto& loop : impl_->loops) loop->stop();
}

void Runtime::Join() {
  if (impl_->joined) return;
  impl_->joined = true;
  impl_->lane->Join();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

}  // namespace tessera::platform::http
