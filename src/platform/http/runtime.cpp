#include "platform/http/runtime.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/http/lane_impl.hpp"
#include "platform/http/server_internal.hpp"

namespace tessera::platform::http {

namespace detail {
// Defined beside the coroutine stack cache (lane.cpp): unmaps the calling
// thread's cached stacks that sat unused since its last call.
void ReleaseIdleStacks();
}  // namespace detail

namespace {

using Guard = boost::asio::executor_work_guard<boost::asio::io_context::executor_type>;

// At most this many socket states are set aside at start (176 bytes each).
constexpr std::size_t kMaxReservedSockets = 16384;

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

// Asio's reactor keeps the state of every socket it has ever held at once
// in a pool that never shrinks. Grown one accept at a time, those states land
// between the connections' buffers, and each then pins a page that trimming
// cannot return: a flood of 10,000 connections left 40 MiB behind. Taking
// the loop's share of the descriptor table once at start puts them in one
// block instead; connections then reuse them. Copies of one /dev/null
// descriptor are the cheapest thing the reactor registers.
void reserveSocketStates(boost::asio::io_context& ctx, std::size_t count) {
  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) return;
  std::vector<boost::asio::posix::stream_descriptor> held;
  held.reserve(count);
  boost::system::error_code ec;
  for (std::size_t i = 0; i < count; ++i) {
    const int fd = fcntl(null, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) break;  // out of descriptors: fewer will do
    held.emplace_back(ctx);
    held.back().assign(fd, ec);
    if (ec) {
      ::close(fd);
      break;
    }
  }
  ::close(null);
}

// glibc keeps up to 7 freed chunks of each size under 1 KiB per thread, out
// of malloc_trim's reach, and after a flood they pin pages all over the heap
// (10 MiB over the loops after 10,000 connections). There is no call to empty
// that cache, so each loop takes its chunks out, and the trimming thread,
// whose own cache is full by then, frees them into their arenas.
constexpr std::size_t kCachedSizes = 64;  // chunk sizes 32, 48, ... 1040
constexpr std::size_t kCachedPerSize = 7;

constexpr std::size_t cachedSize(std::size_t i) { return 24 + 16 * i; }

struct Handover {
  std::mutex mu;
  std::vector<void*> chunks;
  std::size_t pending = 0;  // loops yet to hand theirs over
  ~Handover() {
    for (void* p : chunks) std::free(p);
  }
};

// As many chunks of each cached size as a thread's cache holds: taking them
// empties the calling thread's cache.
std::vector<void*> chunksOfEveryCachedSize() {
  std::vector<void*> out;
  out.reserve(kCachedSizes * kCachedPerSize);
  for (std::size_t i = 0; i < kCachedSizes; ++i)
    for (std::size_t j = 0; j < kCachedPerSize; ++j)
      if (void* p = std::malloc(cachedSize(i))) out.push_back(p);
  return out;
}

void takeCachedChunks(Handover& h) {
  std::vector<void*> mine = chunksOfEveryCachedSize();
  std::lock_guard lock(h.mu);
  h.chunks.insert(h.chunks.end(), mine.begin(), mine.end());
}

void returnChunksAndTrim(Handover& h) {
  // Fill this thread's cache with chunks of its own first, so that what the
  // loops handed over goes past it.
  std::vector<void*> own = chunksOfEveryCachedSize();
  for (void* p : own) std::free(p);
  std::vector<void*> chunks;
  {
    std::lock_guard lock(h.mu);
    chunks.swap(h.chunks);
  }
  for (void* p : chunks) std::free(p);
  malloc_trim(0);
}

std::size_t socketStatesPerLoop(std::size_t loops) {
  rlimit rl{};
  if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  const std::size_t limit = rl.rlim_cur == RLIM_INFINITY ? kMaxReservedSockets
                                                         : std::min<std::size_t>(rl.rlim_cur, kMaxReservedSockets);
  return limit / loops;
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
  if (options.ReserveSockets) {
    const std::size_t share = socketStatesPerLoop(impl_->loops.size());
    for (auto& loop : impl_->loops) reserveSocketStates(*loop, share);
  }
  impl_->trimEvery = options.TrimEvery;
  if (impl_->trimEvery.count() > 0) {
    impl_->trimTimer = std::make_unique<boost::asio::steady_timer>(*impl_->loops.front());
    scheduleTrim();
  }
  for (auto& loop : impl_->loops) impl_->threads.emplace_back([ctx = loop.get()] { runLoop(*ctx); });
}

// glibc keeps freed memory in its arenas; malloc_trim hands the free pages
// back. It runs on the lane, which it may hold for a few milliseconds. Each
// loop first drops the coroutine stacks it did not need since the last round
// and hands over its cached chunks.
void Runtime::scheduleTrim() {
  impl_->trimTimer->expires_after(impl_->trimEvery);
  impl_->trimTimer->async_wait([this](boost::system::error_code ec) {
    if (ec) return;
    auto handover = std::make_shared<Handover>();
    handover->pending = impl_->loops.size();
    for (auto& loop : impl_->loops) {
      boost::asio::post(*loop, [this, handover] {
        detail::ReleaseIdleStacks();
        takeCachedChunks(*handover);
        bool last = false;
        {
          std::lock_guard lock(handover->mu);
          last = --handover->pending == 0;
        }
        if (last) impl_->lane->TryPost([handover] { returnChunksAndTrim(*handover); });
      });
    }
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
