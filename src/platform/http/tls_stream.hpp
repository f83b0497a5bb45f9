#pragma once

// TLS straight on the socket: OpenSSL reads and writes the descriptor
// through a small BIO, so a connection holds no buffers of its own and every
// byte is copied once. Idle, it holds only what OpenSSL keeps between records
// (nothing, with SSL_MODE_RELEASE_BUFFERS).

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/associator.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/error.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace tessera::platform::http::detail {

// The socket under a TLS stream and its deadline, with beast::tcp_stream's
// meaning: a wait still pending when the deadline passes ends with
// beast::error::timeout and the socket is closed; an operation started after
// it fails the same way.
class TlsLayer : public std::enable_shared_from_this<TlsLayer> {
 public:
  using executor_type = boost::asio::any_io_executor;
  using Clock = std::chrono::steady_clock;

  explicit TlsLayer(boost::asio::ip::tcp::socket socket);

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }

  void expires_after(Clock::duration d) { deadline_ = Clock::now() + d; }
  void expires_at(Clock::time_point t) { deadline_ = t; }
  // With nothing waiting, the timer goes too (and its wait for the old
  // deadline): a connection without deadlines, such as HTTP/2, holds none.
  void expires_never();

 private:
  friend class TlsStream;
  friend struct SocketBio;

  // True once the deadline has passed (the socket is then closed).
  bool expired();
  // Waits for the socket within the deadline; waitDone maps the result.
  template <class Handler>
  void wait(boost::asio::socket_base::wait_type w, Handler&& h) {
    ++waiting_;
    arm();
    socket_.async_wait(w, std::forward<Handler>(h));
  }
  boost::system::error_code waitDone(boost::system::error_code ec);
  void arm();
  void onTimer();

  boost::asio::ip::tcp::socket socket_;
  // Made when a deadline is first waited on: an HTTP/2 connection never does.
  std::unique_ptr<boost::asio::steady_timer> timer_;
  std::optional<Clock::time_point> deadline_;
  std::optional<Clock::time_point> armed_;
  int waiting_ = 0;
  bool timedOut_ = false;
  // Bytes read before the handshake began (the ClientHello), handed out first.
  std::string preread_;
  std::size_t prereadPos_ = 0;
  int lastErrno_ = 0;
  // The last receive found the socket empty: a readiness wait cannot miss bytes.
  bool drained_ = false;
  // More records of the same write follow: the kernel may hold a part segment.
  bool more_ = false;
};

template <class Handler>
struct ReadableWait;

// A server-side TLS connection on a socket. It models Asio's AsyncReadStream
// and AsyncWriteStream; one read and one write may be pending at once, all on
// the socket's executor.
class TlsStream {
 public:
  using executor_type = boost::asio::any_io_executor;

  TlsStream(boost::asio::ip::tcp::socket socket, boost::asio::ssl::context& ctx);
  ~TlsStream();
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  executor_type get_executor() { return layer_->get_executor(); }
  SSL* native_handle() { return ssl_; }
  TlsLayer& next_layer() { return *layer_; }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    const auto b = firstBuffer(buffers);
    return start<void(boost::system::error_code, std::size_t)>(
        [this, b](bool) { return readStep(b.data(), b.size()); }, std::forward<Token>(token));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    const auto b = firstBuffer(buffers);
    return start<void(boost::system::error_code, std::size_t)>(
        [this, b](bool) { return writeStep(b.data(), b.size()); }, std::forward<Token>(token));
  }

  // The server handshake; already holds bytes read from the socket before it.
  template <class Token>
  auto async_handshake(boost::asio::const_buffer already, Token&& token) {
    layer_->preread_.assign(static_cast<const char*>(already.data()), already.size());
    layer_->prereadPos_ = 0;
    return start<void(boost::system::error_code)>([this](bool) { return handshakeStep(); }, std::forward<Token>(token));
  }

  // Sends close_notify and waits for the peer's (within the deadline).
  template <class Token>
  auto async_shutdown(Token&& token) {
    return start<void(boost::system::error_code)>([this](bool) { return shutdownStep(); }, std::forward<Token>(token));
  }

  // Completes once read_now may find bytes, holding no buffer meanwhile.
  // What waits is the handler alone, wrapped in the socket's wait: an idle
  // connection spends its life in this wait.
  template <class Token>
  auto async_wait_readable(Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this](auto handler) {
          using Handler = std::decay_t<decltype(handler)>;
          Step s{Want::None, boost::beast::error::timeout, 0};
          if (!layer_->expired()) s = readableStep(false);
          if (s.want == Want::None) {
            boost::asio::post(get_executor(), boost::asio::append(std::move(handler), s.ec));
            return;
          }
          layer_->wait(s.want == Want::Read ? boost::asio::socket_base::wait_read : boost::asio::socket_base::wait_write,
                       ReadableWait<Handler>{this, std::move(handler)});
        },
        token);
  }

  // Reads what can be read without waiting; would_block when nothing can.
  std::size_t read_now(boost::asio::mutable_buffer into, boost::system::error_code& ec);
  // Writes what the socket takes without waiting; would_block when it takes
  // nothing. What follows a would_block must start with the same bytes.
  std::size_t write_now(boost::asio::const_buffer from, boost::system::error_code& ec);

 private:
  enum class Want { None, Read, Write };
  struct Step {
    Want want = Want::None;
    boost::system::error_code ec;
    std::size_t n = 0;
  };

  template <class Buffers>
  static auto firstBuffer(const Buffers& buffers) {
    using Buffer = std::decay_t<decltype(*boost::asio::buffer_sequence_begin(buffers))>;
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (it->size() > 0) return Buffer(*it);
    }
    return Buffer();
  }

  // One operation: tries its step, waits for the socket while OpenSSL wants
  // it, and completes through the executor when it finished without waiting.
  template <class Fn, bool WithSize>
  struct Op {
    TlsStream* s;
    Fn fn;
    enum { Starting, Waiting, Posted } state = Starting;
    Step last{};

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      const bool first = state == Starting;
      if (state == Posted) return finish(self);
      if (state == Waiting) {
        ec = s->layer_->waitDone(ec);
        if (ec) {
          last = Step{Want::None, ec, 0};
          return finish(self);
        }
      }
      if (s->layer_->expired()) {
        last = Step{Want::None, boost::beast::error::timeout, 0};
      } else {
        last = fn(!first);
        if (last.want != Want::None) {
          state = Waiting;
          s->layer_->wait(last.want == Want::Read ? boost::asio::socket_base::wait_read
                                                  : boost::asio::socket_base::wait_write,
                          std::move(self));
          return;
        }
      }
      if (first) {
        state = Posted;
        boost::asio::post(s->get_executor(), std::move(self));
        return;
      }
      finish(self);
    }

    template <class Self>
    void finish(Self& self) {
      if constexpr (WithSize)
        self.complete(last.ec, last.n);
      else
        self.complete(last.ec);
    }
  };

  template <class>
  friend struct ReadableWait;

  template <class Signature, class Fn, class Token>
  auto start(Fn fn, Token&& token) {
    constexpr bool withSize = std::is_same_v<Signature, void(boost::system::error_code, std::size_t)>;
    return boost::asio::async_compose<Token, Signature>(Op<Fn, withSize>{this, std::move(fn)}, token,
                                                        layer_->socket());
  }

  Step readStep(void* p, std::size_t n);
  Step writeStep(const void* p, std::size_t n);
  Step handshakeStep();
  Step shutdownStep();
  Step readableStep(bool waited);
  boost::system::error_code readableDone(boost::system::error_code ec);
  Step failed(int ret);

  std::shared_ptr<TlsLayer> layer_;
  SSL* ssl_ = nullptr;
  bool readWantsWrite_ = false;
};

// Memory from the heap, of the size asked for, for a wait that may last as
// long as an idle connection. Asio otherwise gives an operation a block the
// thread recycled, sized for whatever operation had it before.
template <class T>
struct ExactAllocator {
  using value_type = T;
  ExactAllocator() noexcept = default;
  template <class U>
  ExactAllocator(const ExactAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) { return std::allocator<T>().allocate(n); }
  void deallocate(T* p, std::size_t n) { std::allocator<T>().deallocate(p, n); }
  friend bool operator==(const ExactAllocator&, const ExactAllocator&) noexcept { return true; }
};

// The handler of async_wait_readable as the socket's wait holds it.
template <class Handler>
struct ReadableWait {
  TlsStream* s;
  Handler handler;
  using allocator_type = ExactAllocator<void>;
  allocator_type get_allocator() const noexcept { return {}; }
  void operator()(boost::system::error_code ec) { std::move(handler)(s->readableDone(ec)); }
};

}  // namespace tessera::platform::http::detail

// The readable wait runs its handler where the handler asks to run.
template <template <class, class> class Associator, class Handler, class DefaultCandidate>
struct boost::asio::associator<Associator, tessera::platform::http::detail::ReadableWait<Handler>,
                               DefaultCandidate> : Associator<Handler, DefaultCandidate> {
  static typename Associator<Handler, DefaultCandidate>::type get(
      const tessera::platform::http::detail::ReadableWait<Handler>& w) noexcept {
    return Associator<Handler, DefaultCandidate>::get(w.handler);
  }
  static auto get(const tessera::platform::http::detail::ReadableWait<Handler>& w,
                  const DefaultCandidate& c) noexcept -> decltype(Associator<Handler, DefaultCandidate>::get(w.handler, c)) {
    return Associator<Handler, DefaultCandidate>::get(w.handler, c);
  }
};
