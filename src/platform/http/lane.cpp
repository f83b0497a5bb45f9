#include "platform/http/lane.hpp"

#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/stack_context.hpp>
#include <algorithm>
#include <exception>
#include <latch>
#include <memory>
#include <vector>

#include "platform/http/lane_impl.hpp"
#include "platform/http/server_internal.hpp"
#include "platform/metrics/metrics.hpp"

namespace tessera::platform::http {

namespace detail {

namespace {

// The lane's figures on the metrics page, summed over every lane of the
// process: jobs waiting for a thread now, and how long each one waited.
struct LaneMetrics {
  metrics::Gauge* queued;
  metrics::Histogram* waits;
  LaneMetrics() {
    auto& r = metrics::Default();
    queued = &r.Gauge("tessera_worker_lane_queue_length", "Jobs waiting for a worker-lane thread.").With({});
    waits = &r.Histogram("tessera_worker_lane_wait_seconds", "Time jobs waited for a worker-lane thread.", {},
                         metrics::LatencyBuckets())
                 .With({});
  }
};

LaneMetrics& laneMetrics() {
  static LaneMetrics m;
  return m;
}
[[maybe_unused]] const LaneMetrics& registeredLaneMetrics = laneMetrics();

}  // namespace

Lane::Lane(unsigned threads, std::size_t queue, int nice) : limit_(queue) {
  // The cores the process may use, in order: each lane thread keeps to one.
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  std::vector<int> cpus;
  if (sched_getaffinity(0, sizeof allowed, &allowed) == 0) {
    for (int c = 0; c < CPU_SETSIZE; ++c) {
      if (CPU_ISSET(c, &allowed)) cpus.push_back(c);
    }
  }
  // Each thread has its name, priority and core before the lane takes any work.
  auto ready = std::make_shared<std::latch>(threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    const int cpu = cpus.empty() ? -1 : cpus[i % cpus.size()];
    threads_.emplace_back([this, nice, ready, cpu] {
      pthread_setname_np(pthread_self(), "tessera-lane");
      // Left free, the scheduler may settle the lane threads together on one
      // core and the I/O threads on another, giving the lane a whole core
      // whatever its priority; one thread per core keeps it beside serving.
      if (cpu >= 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
      }
      // Lane work takes what serving leaves. SCHED_BATCH keeps a woken lane
      // thread from preempting an I/O thread; nice levels below the process
      // bound the lane's share of a core the I/O threads want, yet never to
      // nothing, so sign-ins still get through a flood of static requests.
      sched_param none{};
      sched_setscheduler(0, SCHED_BATCH, &none);
      setpriority(PRIO_PROCESS, 0, std::min(19, getpriority(PRIO_PROCESS, 0) + nice));
      ready->count_down();
      work();
    });
  }
  ready->wait();
}

Lane::~Lane() {
  Stop();
  Join();
}

bool Lane::TryPost(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (stopped_ || queue_.size() >= limit_) return false;
    queue_.push_back([job = std::move(job), queuedAt = std::chrono::steady_clock::now()] {
      laneMetrics().waits->Observe(
          std::chrono::duration<double>(std::chrono::steady_clock::now() - queuedAt).count());
      job();
    });
    // Counted under the lock, so that a thread taking the job cannot count it out first.
    laneMetrics().queued->Add(1);
  }
  cv_.notify_one();
  return true;
}

void Lane::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void Lane::Join() {
  for (auto& t : threads_) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
}

// Queued jobs still run after Stop: each one tells a waiting request that it
// is done, and dropping them would leave those requests waiting.
void Lane::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stopped_ || !queue_.empty(); });
    if (queue_.empty()) return;
    auto job = std::move(queue_.front());
    queue_.pop_front();
    laneMetrics().queued->Add(-1);
    lock.unlock();
    job();
    job = nullptr;
    lock.lock();
  }
}

namespace {

thread_local RequestScope* currentScope = nullptr;

// Coroutine stacks come from a per-thread cache, so a request costs no
// system call for its stack; a guard page below each one turns an overflow
// into a fault instead of silent corruption.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kStackSize = 1 << 20;
#else
constexpr std::size_t kStackSize = 256 * 1024;
#endif
constexpr std::size_t kCachedStacks = 16;

struct StackCache {
  std::vector<void*> free;  // the back is the warmest
  // The fewest stacks this cache held since the last release: that many sat
  // unused the whole time, and their pages go back to the system.
  std::size_t lowWater = 0;
  ~StackCache() {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    for (void* p : free) munmap(p, kStackSize + page);
  }
};
thread_local StackCache stackCache;

struct PooledStack {
  boost::context::stack_context allocate() {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* base = nullptr;
    if (!stackCache.free.empty()) {
      base = stackCache.free.back();
      stackCache.free.pop_back();
      stackCache.lowWater = std::min(stackCache.lowWater, stackCache.free.size());
    } else {
      base = mmap(nullptr, kStackSize + page, PROT_READ | PROT_WRITE,
                  MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
      if (base == MAP_FAILED) throw std::bad_alloc();
      mprotect(base, page, PROT_NONE);
    }
    boost::context::stack_context sc;
    sc.size = kStackSize;
    sc.sp = static_cast<char*>(base) + page + kStackSize;
    return sc;
  }
  void deallocate(boost::context::stack_context& sc) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    void* base = static_cast<char*>(sc.sp) - kStackSize - page;
    // Kept warm for the next request: giving the pages back each time costs
    // a TLB shootdown on every core and the page faults to touch them again.
    if (stackCache.free.size() < kCachedStacks) {
      stackCache.free.push_back(base);
    } else {
      munmap(base, kStackSize + page);
    }
  }
};

}  // namespace

void ReleaseIdleStacks() {
  const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  auto& free = stackCache.free;
  const std::size_t idle = std::min(stackCache.lowWater, free.size());
  for (std::size_t i = 0; i < idle; ++i) munmap(free[i], kStackSize + page);
  free.erase(free.begin(), free.begin() + static_cast<std::ptrdiff_t>(idle));
  stackCache.lowWater = free.size();
}

RequestScope* CurrentScope() { return currentScope; }
void SetCurrentScope(RequestScope* scope) { currentScope = scope; }

void Spawn(const boost::asio::any_io_executor& ex, std::function<void(boost::asio::yield_context)> fn) {
  // Posted, so that the coroutine never starts inside the caller (a parser
  // or nghttp2 callback); from there on Asio dispatches it in place.
  boost::asio::post(ex, [ex, fn = std::move(fn)]() mutable {
    boost::asio::spawn(ex, std::allocator_arg, PooledStack{}, std::move(fn), [](std::exception_ptr e) {
      if (!e) return;
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& err) {
        LogServerError(std::string("http: uncaught error in a request: ") + err.what());
      } catch (...) {
        LogServerError("http: uncaught error in a request");
      }
    });
  });
}

}  // namespace detail

bool RunBlocking(const std::function<void()>& fn) {
  detail::RequestScope* scope = detail::CurrentScope();
  if (scope == nullptr || scope->yield == nullptr) {
    fn();
    return true;
  }
  if (scope->cancelled && scope->cancelled->load()) return false;
  if (scope->laneJobs && scope->laneJobLimit > 0 && *scope->laneJobs >= scope->laneJobLimit) return false;

  // What the lane thread and the waiting request share; the request waits on
  // the timer, which the completion (posted to the request's own thread)
  // cancels.
  struct Job {
    explicit Job(const boost::asio::any_io_executor& ex) : timer(ex) {}
    boost::asio::steady_timer timer;
    std::exception_ptr error;
    bool ran = false;
    bool done = false;
    // 0 queued, 1 taken by a lane thread, 2 given up by the request.
    std::atomic<int> state{0};
  };
  auto ex = scope->yield->get_executor();
  auto job = std::make_shared<Job>(ex);
  // The work guard keeps the request's event loop running until the answer
  // is back, and the job goes home with it: its timer belongs to that loop and
  // must never be destroyed on the lane thread.
  const bool queued = scope->lane->TryPost(
      [job, &fn, cancelled = scope->cancelled, ex,
       work = std::make_shared<boost::asio::executor_work_guard<boost::asio::any_io_executor>>(ex)]() mutable {
        int untaken = 0;
        if (job->state.compare_exchange_strong(untaken, 1) && (!cancelled || !cancelled->load())) {
          try {
            fn();
          } catch (...) {
            job->error = std::current_exception();
          }
          job->ran = true;
        }
        boost::asio::post(ex, [job = std::move(job), work = std::move(work)] {
          job->done = true;
          job->timer.cancel();
        });
      });
  if (!queued) return false;
  if (scope->laneJobs) ++*scope->laneJobs;
  if (scope->abandon) {
    *scope->abandon = [job] {
      int untaken = 0;
      if (job->state.compare_exchange_strong(untaken, 2)) job->timer.cancel();
    };
  }
  // Once given up, the job is skipped by the lane and fn is never touched.
  while (!job->done && job->state.load() != 2) {
    job->timer.expires_at(boost::asio::steady_timer::time_point::max());
    boost::system::error_code ec;
    job->timer.async_wait((*scope->yield)[ec]);
    detail::SetCurrentScope(scope);
  }
  if (scope->abandon) *scope->abandon = nullptr;
  if (scope->laneJobs) --*scope->laneJobs;
  if (job->state.load() == 2) return false;
  if (job->error) std::rethrow_exception(job->error);
  return job->ran;
}

}  // namespace tessera::platform::http

#if defined(BOOST_USE_UCONTEXT)
// The sanitizer builds switch coroutine stacks through ucontext, which tells
// the sanitizer of each switch; the context library Debian ships is built for
// its assembler switches and lacks the per-thread record that ucontext needs.
namespace boost::context::detail {
fiber_activation_record*& fiber_activation_record::current() noexcept {
  thread_local std::unique_ptr<fiber_activation_record> mainContext =
      std::make_unique<fiber_activation_record>();
  thread_local fiber_activation_record* current = mainContext.get();
  return current;
}
}  // namespace boost::context::detail
#endif
