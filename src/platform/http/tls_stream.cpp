#include "platform/http/tls_stream.hpp"

#include <openssl/err.h>
#include <sys/socket.h>

#include <algorithm>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>
#include <cstring>

namespace tessera::platform::http::detail {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
// The most a TLS record carries.
constexpr std::size_t kRecordBytes = 16 * 1024;
}  // namespace

TlsLayer::TlsLayer(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
  error_code ignored;
  socket_.non_blocking(true, ignored);
}

void TlsLayer::expires_never() {
  deadline_.reset();
  if (waiting_ > 0) return;  // onTimer finds no deadline and stops
  timer_.reset();
  armed_.reset();
}

// The result sticks: after timedOut_ is set, a later deadline does not revive the connection.
// Closing the socket aborts the pending waits, and waitDone turns their errors into timeouts.
bool TlsLayer::expired() {
  if (timedOut_) return true;
  if (!deadline_ || Clock::now() < *deadline_) return false;
  timedOut_ = true;
  error_code ignored;
  socket_.close(ignored);
  return true;
}

// Balances the increment in wait(), so it must run exactly once per completed wait. Readiness
// means new bytes may have come, so drained_ no longer holds.
error_code TlsLayer::waitDone(error_code ec) {
  --waiting_;
  if (!ec) drained_ = false;
  return timedOut_ ? error_code(boost::beast::error::timeout) : ec;
}

// The timer runs only while something waits, and only for the deadline of
// the latest wait; operations that complete at once never touch it.
void TlsLayer::arm() {
  if (!deadline_ || armed_ == deadline_) return;
  armed_ = deadline_;
  if (!timer_) timer_ = std::make_unique<asio::steady_timer>(socket_.get_executor());
  timer_->expires_at(*deadline_);
  timer_->async_wait([weak = weak_from_this()](error_code ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->onTimer();
  });
}

void TlsLayer::onTimer() {
  const bool current = armed_ == deadline_;
  armed_.reset();
  if (waiting_ == 0) return;  // the next operation checks the deadline itself
  // The deadline moved while the timer ran: armed for second 10 and since moved to 30, it fires at
  // 10 and is set again for 30.
  if (!current) return arm();
  if (expired()) return;
  // Reached when an older expiry was already queued as the timer was set anew; the current
  // deadline still lies ahead.
  arm();
}

// The BIO under every connection: the socket's descriptor, read and written
// directly, with the bytes read before the handshake handed out first.
struct SocketBio {
  static TlsLayer& layer(BIO* b) { return *static_cast<TlsLayer*>(BIO_get_data(b)); }

  static int write(BIO* b, const char* data, std::size_t n, std::size_t* written) {
    auto& l = layer(b);
    BIO_clear_retry_flags(b);
    for (;;) {
      // No SIGPIPE for a peer that reset: the error comes back instead.
      const ssize_t r = ::send(l.socket_.native_handle(), data, n, MSG_NOSIGNAL | (l.more_ ? MSG_MORE : 0));
      if (r >= 0) {
        *written = static_cast<std::size_t>(r);
        return 1;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK)
        BIO_set_retry_write(b);
      else
        l.lastErrno_ = errno;
      return 0;
    }
  }

  static int read(BIO* b, char* out, std::size_t n, std::size_t* got) {
    auto& l = layer(b);
    BIO_clear_retry_flags(b);
    if (l.prereadPos_ < l.preread_.size()) {
      const std::size_t k = std::min(n, l.preread_.size() - l.prereadPos_);
      std::memcpy(out, l.preread_.data() + l.prereadPos_, k);
      l.prereadPos_ += k;
      if (l.prereadPos_ == l.preread_.size()) {
        std::string().swap(l.preread_);  // assigning "" would keep the capacity
        l.prereadPos_ = 0;
      }
      *got = k;
      return 1;
    }
    for (;;) {
      const ssize_t r = ::recv(l.socket_.native_handle(), out, n, 0);
      if (r > 0) {
        l.drained_ = false;
        *got = static_cast<std::size_t>(r);
        return 1;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        l.drained_ = true;
        BIO_set_retry_read(b);
      } else {
        l.drained_ = false;
        l.lastErrno_ = r < 0 ? errno : 0;
      }
      return 0;
    }
  }

  static long ctrl(BIO* b, int cmd, long, void*) {
    switch (cmd) {
      // Nothing is buffered for writing here, so a flush has already succeeded.
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_PENDING:
        return static_cast<long>(layer(b).preread_.size() - layer(b).prereadPos_);
      default:
        return 0;
    }
  }

  static int create(BIO* b) {
    // OpenSSL refuses to read or write a BIO that is not marked initialized.
    BIO_set_init(b, 1);
    return 1;
  }

  static BIO_METHOD* method() {
    static BIO_METHOD* m = [] {
      BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tessera socket");
      BIO_meth_set_write_ex(bm, write);
      BIO_meth_set_read_ex(bm, read);
      BIO_meth_set_ctrl(bm, ctrl);
      BIO_meth_set_create(bm, create);
      return bm;
    }();
    return m;
  }
};

TlsStream::TlsStream(asio::ip::tcp::socket socket, asio::ssl::context& ctx)
    : layer_(std::make_shared<TlsLayer>(std::move(socket))), ssl_(SSL_new(ctx.native_handle())) {
  if (ssl_ == nullptr) throw std::bad_alloc();
  BIO* bio = BIO_new(SocketBio::method());
  if (bio == nullptr) {
    // The destructor does not run when the constructor throws, so the SSL object is freed by hand.
    SSL_free(ssl_);
    throw std::bad_alloc();
  }
  BIO_set_data(bio, layer_.get());
  // The SSL object now owns the BIO, which holds only a plain pointer to the layer; layer_ must
  // outlive ssl_.
  SSL_set_bio(ssl_, bio, bio);
  // Writes may complete in part (write_some), and a retried write may come
  // from a buffer that moved.
  SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  // Whole socket reads instead of a header and a body per record.
  SSL_set_read_ahead(ssl_, 1);
  SSL_set_accept_state(ssl_);
}

TlsStream::~TlsStream() {
  SSL_free(ssl_);
  error_code ignored;
  layer_->socket_.close(ignored);
  if (layer_->timer_) layer_->timer_->cancel();
}

// Must directly follow the failed call on the same thread, because SSL_get_error also consults the
// thread's error queue.
TlsStream::Step TlsStream::failed(int ret) {
  Step s;
  const int e = SSL_get_error(ssl_, ret);
  switch (e) {
    case SSL_ERROR_WANT_READ:
      s.want = Want::Read;
      return s;
    case SSL_ERROR_WANT_WRITE:
      s.want = Want::Write;
      return s;
    case SSL_ERROR_ZERO_RETURN:
      s.ec = asio::error::eof;  // close_notify
      break;
    case SSL_ERROR_SYSCALL:
      if (layer_->lastErrno_ != 0)
        s.ec = error_code(layer_->lastErrno_, boost::system::system_category());
      else
        s.ec = asio::ssl::error::stream_truncated;
      break;
    default: {
      // OpenSSL 3 reports a missing close_notify here as a protocol error, so it is mapped to the
      // same code as a bare end of stream.
      const unsigned long code = ERR_peek_last_error();
      if (ERR_GET_LIB(code) == ERR_LIB_SSL && ERR_GET_REASON(code) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        s.ec = asio::ssl::error::stream_truncated;
      else if (code != 0)
        s.ec = error_code(static_cast<int>(code), asio::error::get_ssl_category());
      else if (layer_->lastErrno_ != 0)
        s.ec = error_code(layer_->lastErrno_, boost::system::system_category());
      else
        s.ec = asio::ssl::error::stream_truncated;
    }
  }
  // The queue is shared by the connections on this thread; a leftover entry could be taken for
  // another one's failure.
  ERR_clear_error();
  return s;
}

// SSL_get_error needs an empty error queue before each call. It is empty
// almost always (failed() clears it): a peek is far cheaper than a clear.
namespace {
void clearErrors() {
  if (ERR_peek_error() != 0) ERR_clear_error();
}
}  // namespace

TlsStream::Step TlsStream::readStep(void* p, std::size_t n) {
  if (n == 0) return {};
  clearErrors();
  layer_->lastErrno_ = 0;
  std::size_t got = 0;
  const int r = SSL_read_ex(ssl_, p, n, &got);
  if (r == 1) return Step{Want::None, {}, got};
  return failed(r);
}

// One record at a time, each but the last sent with MSG_MORE: the kernel then
// packs full segments instead of pushing every record on its own. A record
// the socket did not take stays with OpenSSL; the bytes before it count as
// written, and the retry starts with it, at the same length.
TlsStream::Step TlsStream::writeStep(const void* p, std::size_t n) {
  if (n == 0) return {};
  const auto* at = static_cast<const unsigned char*>(p);
  std::size_t done = 0;
  Step s;
  while (done < n) {
    const std::size_t chunk = std::min(n - done, kRecordBytes);
    clearErrors();
    layer_->lastErrno_ = 0;
    layer_->more_ = done + chunk < n;
    std::size_t put = 0;
    const int r = SSL_write_ex(ssl_, at + done, chunk, &put);
    layer_->more_ = false;
    if (r != 1) {
      s = failed(r);
      break;
    }
    done += put;
  }
  if (done == 0) return s;
  // A failure after some records is reported by the next write.
  return Step{Want::None, {}, done};
}

TlsStream::Step TlsStream::handshakeStep() {
  clearErrors();
  layer_->lastErrno_ = 0;
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) return {};
  return failed(r);
}

TlsStream::Step TlsStream::shutdownStep() {
  clearErrors();
  layer_->lastErrno_ = 0;
  int r = SSL_shutdown(ssl_);
  if (r == 0) r = SSL_shutdown(ssl_);  // close_notify is out; now the peer's
  if (r == 1) return {};
  return failed(r);
}

TlsStream::Step TlsStream::readableStep(bool waited) {
  // Readiness is taken at its word; if no full record came, read_now answers would_block and the
  // caller waits again.
  if (waited) {
    readWantsWrite_ = false;
    return {};
  }
  if (readWantsWrite_) return Step{Want::Write, {}, 0};
  if (SSL_pending(ssl_) > 0 || layer_->prereadPos_ < layer_->preread_.size()) return {};
  // Received bytes not yet opened: worth a read, unless that read already
  // found only part of a record.
  if (SSL_has_pending(ssl_) == 1 && !layer_->drained_) return {};
  if (!layer_->drained_) {
    // Readiness that came while nothing waited is not reported again: look.
    char c;
    const ssize_t r = ::recv(layer_->socket_.native_handle(), &c, 1, MSG_PEEK);
    // End of stream and socket errors count as readable too, so that the next read reports them.
    if (r >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return {};
    layer_->drained_ = true;
  }
  return Step{Want::Read, {}, 0};
}

// The end of a readable wait, as an operation that waited ends.
error_code TlsStream::readableDone(error_code ec) {
  ec = layer_->waitDone(ec);
  if (!ec && layer_->expired()) ec = boost::beast::error::timeout;
  if (!ec) readableStep(true);
  return ec;
}

std::size_t TlsStream::read_now(asio::mutable_buffer into, error_code& ec) {
  readWantsWrite_ = false;
  if (layer_->expired()) {
    ec = boost::beast::error::timeout;
    return 0;
  }
  const Step s = readStep(into.data(), into.size());
  ec = s.ec;
  if (s.want != Want::None) {
    // Remembered for readableStep, which must then wait for writability, or it would wait for
    // bytes that need not come.
    readWantsWrite_ = s.want == Want::Write;
    ec = asio::error::would_block;
  }
  return s.n;
}

std::size_t TlsStream::write_now(asio::const_buffer from, error_code& ec) {
  if (layer_->expired()) {
    ec = boost::beast::error::timeout;
    return 0;
  }
  // May take only part: of 40000 bytes, one call can return 16384, a full record, and the caller
  // offers the rest again.
  const Step s = writeStep(from.data(), from.size());
  ec = s.want != Want::None ? error_code(asio::error::would_block) : s.ec;
  return s.n;
}

}  // namespace tessera::platform::http::detail
