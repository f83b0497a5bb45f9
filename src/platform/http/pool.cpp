#include "platform/http/pool.hpp"

#include <algorithm>
#include <cstdlib>
#include <vector>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>

#include "platform/http/server.hpp"
#include "platform/http/server_internal.hpp"

namespace tessera::platform::http {

namespace detail {

namespace {

boost::asio::io_context* ioContext = nullptr;
std::vector<std::thread>* ioThreads = nullptr;

// At exit the I/O threads stop before the libraries' own clean-up (OpenSSL
// frees its global state from an exit handler registered before this one).
void stopIoThreads() {
  ioContext->stop();
  for (auto& t : *ioThreads) t.join();
}

}  // namespace

// An exception that escapes a completion ends that completion only, never the
// process; the connection it belonged to is closed by its own time-outs.
void RunLoop(boost::asio::io_context& ctx) {
  for (;;) {
    try {
      ctx.run();
      return;
    } catch (const std::exception& e) {
      LogServerError(std::string("http: uncaught error in a connection: ") + e.what());
    } catch (...) {
      LogServerError("http: uncaught error in a connection");
    }
  }
}

boost::asio::io_context& IoContext() {
  static auto* ctx = [] {
    auto* c = new boost::asio::io_context;
    static auto guard = boost::asio::make_work_guard(*c);
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    ioContext = c;
    ioThreads = new std::vector<std::thread>;
    for (unsigned i = 0; i < n; ++i) ioThreads->emplace_back([c] { RunLoop(*c); });
    std::atexit(stopIoThreads);
    return c;
  }();
  return *ctx;
}

}  // namespace detail

namespace {

// Handlers may block (SQLite, bcrypt, outbound HTTP, a slow client), so the
// pool grows when no thread is idle, up to a bound far above what cheap
// requests need; idle threads above the base size leave after a while.
class HandlerPool {
 public:
  void Run(std::function<void()> fn) {
    std::unique_lock lock(mu_);
    queue_.push_back(std::move(fn));
    // Idle threads count until they wake, so compare with the queue: a burst
    // larger than the idle threads gets new ones at once.
    if (queue_.size() > idle_ && threads_ < kMaxThreads) {
      ++threads_;
      std::thread([this] { work(); }).detach();
    } else {
      cv_.notify_one();
    }
  }

 private:
  static constexpr unsigned kBaseThreads = 16;
  static constexpr unsigned kMaxThreads = 4096;

  void work() {
    std::unique_lock lock(mu_);
    for (;;) {
      while (queue_.empty()) {
        ++idle_;
        const bool woke = cv_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty(); });
        --idle_;
        if (!woke && threads_ > kBaseThreads) {
          --threads_;
          return;
        }
      }
      auto fn = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  unsigned threads_ = 0;
  unsigned idle_ = 0;
};

}  // namespace

void RunOnHandlerPool(std::function<void()> fn) {
  static auto* pool = new HandlerPool;
  pool->Run(std::move(fn));
}

}  // namespace tessera::platform::http
