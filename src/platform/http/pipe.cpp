#include "platform/http/pipe.hpp"

#include <algorithm>
#include <cstring>

namespace tessera::platform::http::detail {

namespace {
// Small puts share a piece of at least this size.
constexpr std::size_t kPieceBytes = 4 * 1024;
}  // namespace

Pipe::Pipe(const boost::asio::any_io_executor& ex, std::size_t capacity) : wakeup_(ex), capacity_(capacity) {}

std::size_t Pipe::Put(std::string_view data) {
  if (closed_ || ended_) return data.size();  // nobody will read it: dropped
  std::size_t take = data.size();
  if (capacity_ > 0) take = std::min(take, capacity_ - std::min(capacity_, buffered_));
  if (take == 0) return 0;
  // Bytes are kept in pieces, so that what is taken never moves what is left.
  if (first_ == pieces_.size() || !pieces_.back().lent.empty() ||
      pieces_.back().own.capacity() - pieces_.back().own.size() < take) {
    pieces_.emplace_back().own.reserve(std::max(take, kPieceBytes));
  }
  pieces_.back().own.append(data.substr(0, take));
  buffered_ += take;
  wake(Waiter::Reader);
  return take;
}

void Pipe::Lend(std::string_view data) {
  if (closed_ || ended_ || data.empty()) return;
  pieces_.push_back(Piece{{}, data});
  ++lent_;
  buffered_ += data.size();
  wake(Waiter::Reader);
}

void Pipe::KeepLentRest(std::size_t most) {
  if (first_ == pieces_.size()) return;
  Piece& piece = pieces_[first_];
  if (piece.lent.empty() || piece.lent.size() - front_ > most) return;
  piece.own.assign(piece.lent.substr(front_));
  piece.lent = {};
  front_ = 0;
  if (--lent_ == 0) wake(Waiter::Writer);
}

std::size_t Pipe::Take(char* dst, std::size_t n) {
  std::size_t k = 0;
  bool lentDone = false;
  while (k < n && first_ < pieces_.size()) {
    Piece& piece = pieces_[first_];
    const std::size_t m = std::min(n - k, piece.size() - front_);
    std::memcpy(dst + k, piece.data() + front_, m);
    k += m;
    front_ += m;
    if (front_ == piece.size()) {
      if (!piece.lent.empty()) lentDone = --lent_ == 0;
      piece = Piece();
      ++first_;
      front_ = 0;
    }
  }
  if (first_ == pieces_.size()) {
    pieces_.clear();
    first_ = 0;
  } else if (first_ >= 8) {
    pieces_.erase(pieces_.begin(), pieces_.begin() + static_cast<std::ptrdiff_t>(first_));
    first_ = 0;
  }
  if (k == 0) return 0;
  buffered_ -= k;
  // A lender waits for its bytes to be gone, not for half the capacity.
  if (lentDone || (lent_ == 0 && buffered_ <= capacity_ / 2)) wake(Waiter::Writer);
  return k;
}

void Pipe::End() {
  ended_ = true;
  wake(Waiter::Reader);
}

void Pipe::Close() {
  closed_ = true;
  pieces_ = {};
  first_ = 0;
  front_ = 0;
  buffered_ = 0;
  lent_ = 0;
  wake(waiting_);
}

// Bytes put before End are still delivered; 0 comes once they are gone. Close discards them and
// gives the error.
std::expected<std::size_t, std::string> Pipe::Read(char* dst, std::size_t n, boost::asio::yield_context& yield) {
  while (!closed_ && buffered_ == 0 && !ended_) wait(Waiter::Reader, yield);
  if (closed_) return std::unexpected(std::string("pipe closed"));
  return Take(dst, n);
}

bool Pipe::WaitRoom(boost::asio::yield_context& yield) {
  while (!closed_ && (lent_ > 0 || (capacity_ > 0 && buffered_ >= capacity_))) wait(Waiter::Writer, yield);
  return !closed_;
}

void Pipe::wake(Waiter who) {
  if (waiting_ != Waiter::None && waiting_ == who) wakeup_.cancel();
}

void Pipe::wait(Waiter who, boost::asio::yield_context& yield) {
  // Set before suspending, because wake cancels the timer only for the side named here. There is
  // one slot, so one side can wait at a time.
  waiting_ = who;
  wakeup_.expires_at(boost::asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  wakeup_.async_wait(yield[ec]);
  waiting_ = Waiter::None;
}

}  // namespace tessera::platform::http::detail
