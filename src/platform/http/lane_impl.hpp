#pragma once

// The worker lane behind RunBlocking, and what a request running in a
// coroutine tells it: where to resume, and whether its work still matters.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/spawn.hpp>

namespace tessera::platform::http::detail {

// A fixed set of threads taking jobs from a bounded queue; a full queue
// refuses the job instead of growing. Its threads run under SCHED_BATCH,
// nice levels below the process (at most 19).
class Lane {
 public:
  Lane(unsigned threads, std::size_t queue, int nice = 0);
  ~Lane();
  Lane(const Lane&) = delete;
  Lane& operator=(const Lane&) = delete;

  // False when the queue is full or the lane has stopped.
  bool TryPost(std::function<void()> job);
  void Stop();
  void Join();
  [[nodiscard]] unsigned Threads() const { return static_cast<unsigned>(threads_.size()); }

 private:
  void work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::size_t limit_;
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// Shared by a request and the connection that carries it: set once the
// stream is reset or the connection has gone, so queued work is dropped.
using CancelFlag = std::shared_ptr<std::atomic<bool>>;

// The request that the current I/O thread is running, while it runs.
struct RequestScope {
  boost::asio::yield_context* yield = nullptr;
  Lane* lane = nullptr;
  CancelFlag cancelled;
  // Lane jobs of this connection in flight, and the most it may have.
  std::shared_ptr<std::size_t> laneJobs;
  std::size_t laneJobLimit = 0;
  // Set by RunBlocking while the request waits for a job not yet taken by a
  // lane thread; the connection calls it when the request is cancelled, so
  // that a reset stream gives back its place at once.
  std::shared_ptr<std::function<void()>> abandon = nullptr;
};

RequestScope* CurrentScope();
// Makes scope current for the running code; every suspension point saves and
// restores it, since other requests run on the thread meanwhile.
void SetCurrentScope(RequestScope* scope);

class ScopeGuard {
 public:
  explicit ScopeGuard(RequestScope* scope) : saved_(CurrentScope()) { SetCurrentScope(scope); }
  ~ScopeGuard() { SetCurrentScope(saved_); }
  ScopeGuard(const ScopeGuard&) = delete;
  ScopeGuard& operator=(const ScopeGuard&) = delete;

 private:
  RequestScope* saved_;
};

// Runs fn on a coroutine of its own on ex, with a pooled stack; an escaping
// exception is logged.
void Spawn(const boost::asio::any_io_executor& ex, std::function<void(boost::asio::yield_context)> fn);

}  // namespace tessera::platform::http::detail
