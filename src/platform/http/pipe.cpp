#include "platform/http/pipe.hpp"

#include <algorithm>
#include <cstring>

namespace tessera::platform::http::detail {

Pipe::Pipe(const boost::asio::any_io_executor& ex, std::size_t capacity) : wakeup_(ex), capacity_(capacity) {}

std::size_t Pipe::Put(std::string_view data) {
  if (closed_ || ended_) return data.size();  // nobody will read it: dropped
  std::size_t take = data.size();
  if (capacity_ > 0) take = std::min(take, capacity_ - std::min(capacity_, Buffered()));
  if (take == 0) return 0;
  // Consumed bytes are dropped before the buffer grows.
  if (pos_ > 0 && (pos_ == data_.size() || pos_ * 2 >= data_.size())) {
    data_.erase(0, pos_);
    pos_ = 0;
  }
  data_.append(data.substr(0, take));
  wake();
  return take;
}

std::size_t Pipe::Take(char* dst, std::size_t n) {
  const std::size_t k = std::min(n, Buffered());
  if (k == 0) return 0;
  std::memcpy(dst, data_.data() + pos_, k);
  pos_ += k;
  if (pos_ == data_.size()) {
    data_.clear();
    pos_ = 0;
    if (data_.capacity() > 64 * 1024) data_.shrink_to_fit();
  }
  wake();
  return k;
}

void Pipe::End() {
  ended_ = true;
  wake();
}

void Pipe::Close() {
  closed_ = true;
  data_ = std::string();
  pos_ = 0;
  wake();
}

std::expected<std::size_t, std::string> Pipe::Read(char* dst, std::size_t n, boost::asio::yield_context& yield) {
  while (!closed_ && Buffered() == 0 && !ended_) wait(yield);
  if (closed_) return std::unexpected(std::string("pipe closed"));
  return Take(dst, n);
}

bool Pipe::WaitRoom(boost::asio::yield_context& yield) {
  while (!closed_ && capacity_ > 0 && Buffered() >= capacity_) wait(yield);
  return !closed_;
}

void Pipe::wake() {
  if (waiting_) wakeup_.cancel();
}

void Pipe::wait(boost::asio::yield_context& yield) {
  waiting_ = true;
  wakeup_.expires_at(boost::asio::steady_timer::time_point::max());
  boost::system::error_code ec;
  wakeup_.async_wait(yield[ec]);
  waiting_ = false;
}

}  // namespace tessera::platform::http::detail
