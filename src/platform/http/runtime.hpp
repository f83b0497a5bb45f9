#pragma once

#include <chrono>
#include <cstddef>
#include <memory>

namespace boost::asio {
class io_context;
}

namespace tessera::platform::http {

namespace detail {
class Lane;
}

// Runtime is the threads that serve: one event loop per I/O thread, each connection
// living on one of them from accept to close, and the bounded worker lane
// for blocking work (see lane.hpp). main creates one, hands it to every
// server and joins it on the way out.
class Runtime {
 public:
  // Options size the runtime.
  struct Options {
    unsigned IoThreads = 0;     // 0: one per core
    unsigned LaneThreads = 0;   // 0: one per core
    std::size_t LaneQueue = 0;  // jobs waiting for a lane thread; 0: 64 per lane thread
    // LaneNice is how many nice levels the lane threads sit below the I/O
    // threads: how little of a busy core the lane gets while they want it.
    int LaneNice = 10;
    // TrimEvery is how often freed memory is handed back to the system (0:
    // never), so that the process shrinks back after a load.
    std::chrono::seconds TrimEvery{10};
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();  // Stop, then Join
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // IoThreads returns the number of I/O threads; Io(i) is the event loop of
  // the i-th.
  [[nodiscard]] unsigned IoThreads() const;
  boost::asio::io_context& Io(unsigned i);
  // Lane returns the worker lane for blocking work.
  detail::Lane& Lane();

  // Stop ends the event loops and the lane; Join waits for their threads.
  void Stop();
  void Join();

 private:
  void scheduleTrim();

  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tessera::platform::http
