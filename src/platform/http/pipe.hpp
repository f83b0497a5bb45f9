#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::platform::http::detail {

// Pipe is a bounded byte pipe between a handler's coroutine and its connection, both
// on one I/O thread: request bodies flow to the handler, answers from it.
// The coroutine side suspends (Read while empty, WaitRoom while full); the
// connection side never waits, it only puts, takes and wakes. Back-pressure
// is the capacity; cancellation is Close, which fails the waiting side.
class Pipe {
 public:
  // Pipe runs its waits on ex; capacity 0 leaves the bound to the writer
  // (e.g. HTTP/2 flow control).
  Pipe(const boost::asio::any_io_executor& ex, std::size_t capacity);

  // Put appends what fits; returns the bytes taken.
  std::size_t Put(std::string_view data);
  // Lend appends bytes that stay in the writer's memory, past the capacity:
  // the writer must WaitRoom before it touches them again.
  void Lend(std::string_view data);
  // Copies the rest of a lent piece being taken when it is at most `most`
  // bytes, so that its writer may go on and the next take finds more.
  void KeepLentRest(std::size_t most);
  // Take takes up to n bytes without waiting.
  std::size_t Take(char* dst, std::size_t n);
  // End says no more data will come.
  void End();
  // Close says the other side has gone: waiting and later calls fail.
  void Close();

  // Read waits for bytes, the end (0) or Close (an error).
  std::expected<std::size_t, std::string> Read(char* dst, std::size_t n, boost::asio::yield_context& yield);
  // WaitRoom waits until Put can take something and nothing lent is left;
  // false after Close. A writer that found the pipe full resumes once half of
  // it has drained, not for every piece taken.
  bool WaitRoom(boost::asio::yield_context& yield);

  // Buffered returns the bytes put and not yet taken; Ended and Closed tell
  // whether End and Close were called.
  [[nodiscard]] std::size_t Buffered() const { return buffered_; }
  [[nodiscard]] bool Ended() const { return ended_; }
  [[nodiscard]] bool Closed() const { return closed_; }

 private:
  enum class Waiter { None, Reader, Writer };
  void wake(Waiter who);
  void wait(Waiter who, boost::asio::yield_context& yield);

  struct Piece {
    std::string own;
    std::string_view lent;  // set: the writer's bytes, not copied
    [[nodiscard]] const char* data() const { return lent.empty() ? own.data() : lent.data(); }
    [[nodiscard]] std::size_t size() const { return lent.empty() ? own.size() : lent.size(); }
  };

  boost::asio::steady_timer wakeup_;
  std::size_t capacity_;
  std::vector<Piece> pieces_;
  std::size_t lent_ = 0;  // lent pieces not wholly taken
  std::size_t first_ = 0;  // pieces before it are taken
  std::size_t front_ = 0;  // taken of pieces_[first_]
  std::size_t buffered_ = 0;
  bool ended_ = false;
  bool closed_ = false;
  Waiter waiting_ = Waiter::None;
};

}  // namespace tessera::platform::http::detail
