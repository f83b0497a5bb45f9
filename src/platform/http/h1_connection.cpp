// The HTTP/1.1 connection, over a plain or a TLS stream. Between requests it
// waits with a plain completion (no coroutine, a buffer that shrinks back);
// a complete head starts a coroutine on the connection's own I/O thread that
// runs the handler, suspending while the body arrives or the socket takes the
// answer.

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/error.hpp>
#include <array>
#include <charconv>
#include <cstdio>
#include <cstring>

#include "platform/http/h1_parser.hpp"
#include "platform/http/lane_impl.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/request_setup.hpp"
#include "platform/http/runtime.hpp"
#include "platform/http/server_internal.hpp"
#include "platform/text/ascii.hpp"

namespace tessera::platform::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// The first read of a head asks for this much; the buffer grows only while
// a head or body needs it and is released between requests.
constexpr std::size_t kFirstRead = 4096;

// Where a TLS connection with nothing buffered reads the next head; what the
// parser leaves is copied to the connection's own buffer before it is reused.
std::array<char, kFirstRead>& headScratch() {
  thread_local std::array<char, kFirstRead> scratch;
  return scratch;
}

constexpr std::size_t kBodyRead = 16 * 1024;

// A byte that would end a field line, or the head, early.
bool breaksLine(std::string_view v) {
  return std::memchr(v.data(), '\n', v.size()) != nullptr || std::memchr(v.data(), '\r', v.size()) != nullptr ||
         std::memchr(v.data(), '\0', v.size()) != nullptr;
}

// Appends the status line and the fields of h; fields that could break the
// head (an invalid name, a line break in a value) never reach the wire whole.
// Every answer goes through here: the bytes are laid out in one pass into
// room made at once, and a value is scanned with memchr before it is copied
// byte by byte only in the rare case that it needs mending.
void appendHead(std::string& out, int status, const Header& h) {
  char code[16];
  const auto [end, ec] = std::to_chars(code, code + sizeof code, status);
  const std::string_view reason = StatusText(status);
  std::size_t size = 9 + static_cast<std::size_t>(end - code) + 1 + reason.size() + 2;
  for (const auto& [k, v] : h.Fields()) size += k.size() + v.size() + 4;
  std::size_t at = out.size();
  out.resize(at + size);
  char* p = out.data() + at;
  auto put = [&p](std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    p += s.size();
  };
  put("HTTP/1.1 ");
  put(std::string_view(code, static_cast<std::size_t>(end - code)));
  *p++ = ' ';
  put(reason);
  put("\r\n");
  for (const auto& [k, v] : h.Fields()) {
    if (!text::IsToken(k)) continue;
    put(k);
    put(": ");
    if (breaksLine(v)) {
      // Sanitised, as text::SanitizeHeaderValue does.
      for (char c : v) *p++ = (c == '\r' || c == '\n' || c == '\0') ? ' ' : c;
    } else {
      put(v);
    }
    put("\r\n");
  }
  out.resize(static_cast<std::size_t>(p - out.data()));
}

// The socket under a stream: deadlines and closing. The in-memory stream of
// the fuzz target has neither deadlines nor a socket.
template <class Stream>
constexpr bool kInMemory = std::is_same_v<Stream, beast::test::stream>;

template <class Stream>
void setDeadlineAt(Stream& s, std::optional<Clock::time_point> at) {
  if constexpr (!kInMemory<Stream>) {
    auto& tcp = beast::get_lowest_layer(s);
    if (at)
      tcp.expires_at(*at);
    else
      tcp.expires_never();
  }
}

template <class Stream>
void closeSocket(Stream& s, bool sendSideFirst = false) {
  if constexpr (kInMemory<Stream>) {
    s.close();
  } else {
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(s).socket();
    if (sendSideFirst) socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
  }
}

std::optional<Clock::time_point> earliest(std::optional<Clock::time_point> a, std::optional<Clock::time_point> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

std::optional<Clock::time_point> after(Clock::time_point from, std::chrono::seconds d) {
  if (d.count() <= 0) return std::nullopt;
  return from + d;
}

bool quietEnd(const beast::error_code& ec) {
  return ec == bhttp::error::end_of_stream || ec == beast::error::timeout || ec == asio::error::eof ||
         ec == asio::error::connection_reset || ec == asio::ssl::error::stream_truncated ||
         ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor;
}

template <class Stream>
class Http1Connection final : public Connection, public std::enable_shared_from_this<Http1Connection<Stream>> {
 public:
  Http1Connection(std::shared_ptr<ServerState> state, std::unique_ptr<Stream> stream, std::string remoteAddr,
                  std::shared_ptr<Tracked> tracked)
      : state_(std::move(state)),
        stream_(std::move(stream)),
        remoteAddr_(std::move(remoteAddr)),
        tracked_(std::move(tracked)),
        cancelled_(std::make_shared<std::atomic<bool>>(false)),
        laneJobs_(std::make_shared<std::size_t>(0)),
        lastActive_(Clock::now()) {}

  ~Http1Connection() override { cancelled_->store(true); }

  void Start() {
    tracked_->Register(this, this->weak_from_this());
    tracked_->Opened("http/1.1");
    readHead();
  }

  void Shutdown() override {
    // An idle connection only waits for a head that will not be served: it
    // closes at once (its pending read ends with it); a busy one after its
    // answer.
    asio::post(stream_->get_executor(), [self = this->shared_from_this()] {
      self->stopping_ = true;
      if (!self->busy_) self->hardClose();
    });
  }
  void Close() override {
    asio::post(stream_->get_executor(), [self = this->shared_from_this()] { self->hardClose(); });
  }
  [[nodiscard]] Clock::time_point LastActive() const override { return lastActive_.load(); }
  [[nodiscard]] bool Idle() const override { return !busy_.load(); }

  // --- inside the request's coroutine

  std::expected<std::size_t, std::string> ReadBody(std::uint64_t generation, char* dst, std::size_t n);
  bool WriteRaw(std::string_view data);
  [[nodiscard]] bool KeepAlive() const { return keepAlive_; }
  [[nodiscard]] bool Http10() const { return http10_; }

 private:
  class Writer;
  class BodyReader;

  void readHead();
  void onRead(beast::error_code ec, std::size_t n);
  bool parseHead(asio::const_buffer bytes, bool buffered);
  void onScratchRead(beast::error_code ec, const char* data, std::size_t n);
  void refuseHead(beast::error_code ec);
  void serve(asio::yield_context yield);
  bool drainBody();
  bool readMore(std::size_t want, std::optional<Clock::time_point> deadline);
  void sendOwnAnswerAndClose(int code, const std::string& text);
  void lingerThenClose();
  void lingerRead();
  void gracefulClose();
  void hardClose();
  // The head so far ends its request line: what overflowed is a field.
  bool requestLineSeen() const {
    const auto* p = static_cast<const char*>(buffer_.data().data());
    return std::memchr(p, '\n', buffer_.size()) != nullptr;
  }

  std::shared_ptr<ServerState> state_;
  std::unique_ptr<Stream> stream_;
  std::string remoteAddr_;
  std::shared_ptr<Tracked> tracked_;
  CancelFlag cancelled_;
  std::shared_ptr<std::size_t> laneJobs_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  asio::yield_context* yield_ = nullptr;  // the running request's, while it runs
  std::uint64_t generation_ = 0;          // which request a body reader belongs to
  Clock::time_point waitStart_{};
  std::optional<Clock::time_point> headStart_;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
  std::atomic<Clock::time_point> lastActive_;
  std::atomic<bool> busy_{false};
  Clock::time_point lingerUntil_{};
  std::size_t lingered_ = 0;
  unsigned requests_ = 0;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  bool bodyFailed_ = false;
  bool stopping_ = false;
  bool closed_ = false;
  unsigned directWrites_ = 0;  // TLS writes done without suspending since the last that did
};

// Reads the body of one request; it goes stale (reads fail) once its request
// has been answered, so a handler that keeps it cannot touch the next one.
template <class Stream>
class Http1Connection<Stream>::BodyReader final : public Body {
 public:
  BodyReader(std::shared_ptr<Http1Connection> c, std::uint64_t generation) : c_(std::move(c)), gen_(generation) {}
  std::expected<std::size_t, std::string> Read(char* dst, std::size_t n) override {
    if (n == 0) return 0;
    return c_->ReadBody(gen_, dst, n);
  }

 private:
  std::shared_ptr<Http1Connection> c_;
  std::uint64_t gen_;
};

// Waits for the next request's head, parsing what has already arrived first
// (a pipelined request).
template <class Stream>
void Http1Connection<Stream>::readHead() {
  if (closed_) return;
  if (stopping_ || state_->stopping) {
    gracefulClose();
    return;
  }
  if (!parser_) {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min(state_->config.MaxHeaderBytes, limits::kHeadBytes)));
    headStart_.reset();
    waitStart_ = Clock::now();
  }
  if (buffer_.size() > 0 && parseHead(buffer_.data(), true)) return;
  const auto& cfg = state_->config;
  std::optional<Clock::time_point> at;
  if (!headStart_) {
    // Between requests (or before the first): the idle time-out.
    const auto wait = (requests_ > 0 && cfg.IdleTimeout.count() > 0) ? cfg.IdleTimeout : cfg.ReadTimeout;
    at = after(waitStart_, wait);
  } else {
    // A head that has begun must be complete within the head time-out.
    at = earliest(after(*headStart_, cfg.HeaderTimeout), after(waitStart_, cfg.ReadTimeout));
  }
  setDeadlineAt(*stream_, at);
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    // Nothing buffered: what has come is read at once (the next request
    // often has, and only a read tells without a system call of its own);
    // a socket found empty is waited on without holding a buffer. Both reads
    // go to the thread's scratch, so a whole head (the usual case) needs no
    // buffer of the connection's own.
    if (buffer_.size() == 0) {
      beast::error_code ec;
      auto& scratch = headScratch();
      const std::size_t n = stream_->read_now(asio::buffer(scratch), ec);
      if (ec != asio::error::would_block) return onScratchRead(ec, scratch.data(), n);
      buffer_.shrink_to_fit();
      stream_->async_wait_readable([self = this->shared_from_this()](beast::error_code ec) {
        auto& scratch = headScratch();
        std::size_t n = 0;
        if (!ec) n = self->stream_->read_now(asio::buffer(scratch), ec);
        if (ec == asio::error::would_block) return self->readHead();  // part of a record so far
        self->onScratchRead(ec, scratch.data(), n);
      });
      return;
    }
  }
  const std::size_t want = std::max(kFirstRead, buffer_.size());
  stream_->async_read_some(buffer_.prepare(want), [self = this->shared_from_this()](beast::error_code ec,
                                                                                    std::size_t n) {
    self->onRead(ec, n);
  });
}

template <class Stream>
void Http1Connection<Stream>::onRead(beast::error_code ec, std::size_t n) {
  buffer_.commit(n);
  lastActive_ = Clock::now();
  if (ec) {
    if (!quietEnd(ec) && (buffer_.size() > 0 || headStart_)) {
      sendOwnAnswerAndClose(400, "400 Bad Request");
    } else {
      hardClose();
    }
    return;
  }
  readHead();
}

// Feeds the head's bytes so far to the parser, from buffer_ or from
// elsewhere; true once it has started the request or refused the head, false
// while more is needed. What the parser has not taken stays in (or goes to)
// buffer_.
template <class Stream>
bool Http1Connection<Stream>::parseHead(asio::const_buffer bytes, bool buffered) {
  if (!headStart_) headStart_ = Clock::now();
  beast::error_code ec;
  const std::size_t used = parser_->put(bytes, ec);
  if (buffered) {
    buffer_.consume(used);
  } else if (used < bytes.size()) {
    const auto* rest = static_cast<const char*>(bytes.data()) + used;
    buffer_.commit(asio::buffer_copy(buffer_.prepare(bytes.size() - used), asio::buffer(rest, bytes.size() - used)));
  }
  if (!ec && parser_->is_header_done()) {
    busy_ = true;
    Spawn(stream_->get_executor(), [self = this->shared_from_this()](asio::yield_context yield) {
      self->serve(std::move(yield));
    });
    return true;
  }
  if (ec && ec != bhttp::error::need_more) {
    refuseHead(ec);
    return true;
  }
  return false;
}

// The bytes of a read into the thread's scratch, with nothing buffered
// before them.
template <class Stream>
void Http1Connection<Stream>::onScratchRead(beast::error_code ec, const char* data, std::size_t n) {
  if (ec || n == 0 || closed_ || stopping_ || state_->stopping) {
    buffer_.commit(asio::buffer_copy(buffer_.prepare(n), asio::buffer(data, n)));
    if (ec) return onRead(ec, 0);
  } else {
    lastActive_ = Clock::now();
    if (parseHead(asio::buffer(data, n), false)) return;
  }
  // Posted: a client that keeps the socket full must not deepen the stack
  // read after read.
  asio::post(stream_->get_executor(), [self = this->shared_from_this()] { self->readHead(); });
}

template <class Stream>
void Http1Connection<Stream>::refuseHead(beast::error_code ec) {
  const auto why = parser_->headError;
  if (why == HeadError::TargetTooLong || (ec == bhttp::error::header_limit && !requestLineSeen())) {
    sendOwnAnswerAndClose(414, "414 URI Too Long");
  } else if (ec == bhttp::error::header_limit) {
    sendOwnAnswerAndClose(431, "431 Request Header Fields Too Large");
  } else if (why == HeadError::UnknownTransferCoding) {
    sendOwnAnswerAndClose(501, "501 Not Implemented: unsupported transfer coding");
  } else if (why == HeadError::BadTransferCoding) {
    sendOwnAnswerAndClose(400, "400 Bad Request: malformed transfer coding");
  } else {
    sendOwnAnswerAndClose(400, "400 Bad Request");
  }
}

// Runs one request in its coroutine.
template <class Stream>
void Http1Connection<Stream>::serve(asio::yield_context yield) {
  yield_ = &yield;
  RequestScope scope{&yield, &state_->runtime->Lane(), cancelled_, laneJobs_, kLaneJobsPerConnection};
  ScopeGuard guard(&scope);
  ++requests_;
  ++generation_;
  // The thread was yielded while this head was awaited: the count of writes
  // without a suspension starts again, so a small answer is always direct.
  directWrites_ = 0;
  auto& p = *parser_;
  http10_ = p.version < 11;
  keepAlive_ = p.keep_alive() && !stopping_ && !state_->stopping;

  RequestHead head;
  head.version = p.version;
  head.method = std::move(p.method);
  head.target = std::move(p.target);
  head.header = std::move(p.header);
  head.hostFields = p.hosts;
  Request req;
  auto setUp = SetUpRequest(std::move(head), req);
  if (!setUp) {
    yield_ = nullptr;
    busy_ = false;
    sendOwnAnswerAndClose(setUp.error().status, setUp.error().text);
    return;
  }
  req.RemoteAddr = remoteAddr_;
  req.Tls = state_->tls != nullptr;
  expectContinue_ = setUp->expectContinue;
  sentContinue_ = false;
  bodyFailed_ = false;
  const auto now = Clock::now();
  readDeadline_ = after(headStart_.value_or(now), state_->config.ReadTimeout);
  writeDeadline_ = after(now, state_->config.WriteTimeout);
  if (!p.is_done()) req.Body = std::make_shared<BodyReader>(this->shared_from_this(), generation_);

  bool ok = false;
  bool closeAfter = false;
  {
    Writer w(*this, req.Method == "HEAD");
    if (RunHandler(state_->config.Handler, w, req)) {
      ++generation_;
      yield_ = nullptr;
      busy_ = false;
      hardClose();
      return;
    }
    ok = w.Finish();
    closeAfter = w.CloseAfter();
  }
  ++generation_;
  bool close = !ok || closeAfter || !keepAlive_ || bodyFailed_ || stopping_ || state_->stopping;
  if (!close) close = !drainBody();
  const bool bodyComplete = parser_->is_done() && !bodyFailed_;
  yield_ = nullptr;
  busy_ = false;
  lastActive_ = Clock::now();
  parser_.reset();
  if (close) {
    // A body the client is still sending is read away first: closing with
    // unread bytes would reset the connection and lose the answer.
    if (bodyComplete)
      gracefulClose();
    else
      lingerThenClose();
    return;
  }
  if (buffer_.size() == 0) buffer_.shrink_to_fit();
  asio::post(stream_->get_executor(), [self = this->shared_from_this()] { self->readHead(); });
}

// Reads at least some bytes into the buffer; false on an error or time-out.
template <class Stream>
bool Http1Connection<Stream>::readMore(std::size_t want, std::optional<Clock::time_point> deadline) {
  RequestScope* scope = CurrentScope();
  setDeadlineAt(*stream_, deadline);
  beast::error_code ec;
  const std::size_t n = stream_->async_read_some(buffer_.prepare(want), (*yield_)[ec]);
  SetCurrentScope(scope);
  buffer_.commit(n);
  lastActive_ = Clock::now();
  return !ec;
}

template <class Stream>
std::expected<std::size_t, std::string> Http1Connection<Stream>::ReadBody(std::uint64_t generation, char* dst,
                                                                          std::size_t n) {
  if (generation != generation_ || yield_ == nullptr || closed_)
    return std::unexpected(std::string("http: invalid Read on closed Body"));
  auto& p = *parser_;
  if (p.is_done()) return 0;
  if (bodyFailed_) return std::unexpected(std::string("http: request body failed"));
  if (expectContinue_ && !sentContinue_) {
    sentContinue_ = true;
    if (buffer_.size() == 0 && !WriteRaw("HTTP/1.1 100 Continue\r\n\r\n"))
      return std::unexpected(std::string("http: connection closed"));
  }
  p.SetBody(dst, n);
  for (;;) {
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const std::size_t used = p.put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec) {
        bodyFailed_ = true;
        p.SetBody(nullptr, 0);
        if (p.headError == HeadError::FieldTooLarge || p.headError == HeadError::TooManyFields)
          return std::unexpected(std::string("http: request trailer too large"));
        return std::unexpected(ec.message());
      }
      const std::size_t got = n - p.Room();
      if (got > 0 || p.is_done()) {
        p.SetBody(nullptr, 0);
        return got;
      }
      if (used > 0) continue;  // framing consumed; more may be buffered
    }
    if (!readMore(kBodyRead, readDeadline_)) {
      bodyFailed_ = true;
      p.SetBody(nullptr, 0);
      return std::unexpected(std::string("unexpected EOF"));
    }
  }
}

// Skips what the handler left of the body, within a bound; false when the
// connection cannot be reused.
template <class Stream>
bool Http1Connection<Stream>::drainBody() {
  auto& p = *parser_;
  char sink[8192];
  std::size_t drained = 0;
  while (!p.is_done()) {
    if (drained > limits::kDrainBytes) return false;
    p.SetBody(sink, sizeof sink);
    if (buffer_.size() > 0) {
      beast::error_code ec;
      const std::size_t used = p.put(buffer_.data(), ec);
      buffer_.consume(used);
      drained += sizeof sink - p.Room();
      if (ec == bhttp::error::need_buffer || ec == bhttp::error::need_more) ec = {};
      if (ec) return false;
      if (used > 0) continue;
    }
    if (p.is_done()) break;
    if (!readMore(kBodyRead, readDeadline_)) return false;
  }
  p.SetBody(nullptr, 0);
  return true;
}

template <class Stream>
bool Http1Connection<Stream>::WriteRaw(std::string_view data) {
  if (closed_ || yield_ == nullptr) return false;
  RequestScope* scope = CurrentScope();
  setDeadlineAt(*stream_, writeDeadline_);
  beast::error_code ec;
  // Most answers fit in the socket at once and need no suspension; a long
  // one still yields the thread every few writes.
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    if (++directWrites_ <= 4) {
      while (!data.empty()) {
        const std::size_t n = stream_->write_now(asio::buffer(data.data(), data.size()), ec);
        if (ec) break;
        data.remove_prefix(n);
      }
      lastActive_ = Clock::now();
      if (data.empty()) return true;
      if (ec != asio::error::would_block) return false;
    }
  }
  directWrites_ = 0;
  asio::async_write(*stream_, asio::buffer(data.data(), data.size()), (*yield_)[ec]);
  SetCurrentScope(scope);
  lastActive_ = Clock::now();
  return !ec;
}

template <class Stream>
void Http1Connection<Stream>::sendOwnAnswerAndClose(int code, const std::string& text) {
  if (closed_) return;
  std::string out;
  appendHead(out, code, OwnAnswerHeader(state_->config, text.size()));
  out += "Connection: close\r\n\r\n";
  out += text;
  auto msg = std::make_shared<std::string>(std::move(out));
  setDeadlineAt(*stream_, Clock::now() + std::chrono::seconds(5));
  asio::async_write(*stream_, asio::buffer(*msg),
                    [self = this->shared_from_this(), msg](beast::error_code, std::size_t) { self->lingerThenClose(); });
}

// Reads away what the client still sends (for at most 2 s and 4 MiB) before
// the close, so that the answer reaches it instead of a reset.
template <class Stream>
void Http1Connection<Stream>::lingerThenClose() {
  if (closed_) return;
  lingerUntil_ = Clock::now() + std::chrono::seconds(2);
  lingered_ = 0;
  lingerRead();
}

template <class Stream>
void Http1Connection<Stream>::lingerRead() {
  if (closed_) return;
  setDeadlineAt(*stream_, lingerUntil_);
  buffer_.consume(buffer_.size());
  stream_->async_read_some(buffer_.prepare(kBodyRead), [self = this->shared_from_this()](beast::error_code ec,
                                                                                         std::size_t n) {
    self->lingered_ += n;
    if (ec || self->lingered_ > (std::size_t{4} << 20) || Clock::now() >= self->lingerUntil_) {
      self->buffer_ = beast::flat_buffer();
      self->gracefulClose();
      return;
    }
    self->lingerRead();
  });
}

template <class Stream>
void Http1Connection<Stream>::gracefulClose() {
  if (closed_) return;
  closed_ = true;
  cancelled_->store(true);
  if constexpr (std::is_same_v<Stream, TlsStream>) {
    setDeadlineAt(*stream_, Clock::now() + std::chrono::seconds(2));
    stream_->async_shutdown(
        [self = this->shared_from_this()](beast::error_code) { closeSocket(*self->stream_); });
  } else {
    closeSocket(*stream_, true);
  }
}

template <class Stream>
void Http1Connection<Stream>::hardClose() {
  closed_ = true;
  cancelled_->store(true);
  closeSocket(*stream_);
}

// The answer of one request. Small answers are sent whole with a
// Content-Length; longer ones go out in chunks as the buffer fills, each
// write suspending the handler until the socket has taken it.
template <class Stream>
class Http1Connection<Stream>::Writer final : public AnswerWriter {
 public:
  Writer(Http1Connection& c, bool head) : AnswerWriter(head), c_(c) {}

  // Completes the answer once the handler has returned.
  bool Finish() {
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return false;
    if (!headerSent_) {
      // Head and body in one write: one TLS record for a small answer.
      std::string out;
      headerBlock(true, out, buf_.size());
      out += buf_;
      buf_.clear();
      if (!c_.WriteRaw(out)) return false;
    } else if (chunked_) {
      std::string out = chunk(buf_);
      buf_.clear();
      out += "0\r\n\r\n";
      if (!c_.WriteRaw(out)) return false;
    } else if (!buf_.empty()) {
      if (!c_.WriteRaw(buf_)) return false;
      buf_.clear();
    }
    // A body shorter than its declared length cannot be mended: the client
    // must see the connection end.
    if (ShortBody()) close_ = true;
    return true;
  }

  [[nodiscard]] bool CloseAfter() const { return close_; }

 private:
  static std::string chunk(std::string_view data) {
    if (data.empty()) return {};
    char size[32];
    std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    std::string out = size;
    out.append(data);
    out += "\r\n";
    return out;
  }

  bool FlushBuffer() override {
    if (failed_) return false;
    std::string out;
    if (!headerSent_) headerBlock(false, out, buf_.size() + 32);
    if (chunked_)
      out += chunk(buf_);
    else
      out += buf_;
    buf_.clear();
    if (out.empty()) return true;
    if (!c_.WriteRaw(out)) failed_ = true;
    return !failed_;
  }

  // Appends the head to out, with room for extra bytes after it.
  void headerBlock(bool final, std::string& out, std::size_t extra) {
    headerSent_ = true;
    PrepareHeader(final);
    auto& h = sent_;
    const bool streamed =
        !final && !head_ && declared_ < 0 && BodyAllowedForStatus(status_) && !h.Has("Transfer-Encoding");
    if (streamed) {
      if (c_.Http10()) {
        close_ = true;  // HTTP/1.0 has no chunks: the end of the body is the end of the connection
      } else {
        chunked_ = true;
        h.Set("Transfer-Encoding", "chunked");
      }
    }
    if (const std::string* c = h.Find("Connection"); c && *c == "close") close_ = true;
    if (!c_.KeepAlive() || close_) {
      h.Set("Connection", "close");
      close_ = true;
    } else if (c_.Http10()) {
      h.Set("Connection", "keep-alive");
    }
    std::size_t size = 64 + extra;
    for (const auto& [k, v] : h.Fields()) size += k.size() + v.size() + 4;
    out.reserve(out.size() + size);
    appendHead(out, status_, h);
    out += "\r\n";
  }

  Http1Connection& c_;
  bool chunked_ = false;
  bool close_ = false;
};

}  // namespace

void ServeHttp1(std::shared_ptr<ServerState> state, tcp::socket socket, std::shared_ptr<Tracked> tracked) {
  beast::error_code ec;
  const auto ep = socket.remote_endpoint(ec);
  auto stream = std::make_unique<beast::tcp_stream>(std::move(socket));
  auto c = std::make_shared<Http1Connection<beast::tcp_stream>>(
      std::move(state), std::move(stream), ec ? std::string() : FormatRemoteAddr(ep), std::move(tracked));
  c->Start();
}

void ServeHttp1(std::shared_ptr<ServerState> state, std::unique_ptr<beast::test::stream> stream,
                std::shared_ptr<Tracked> tracked) {
  auto c = std::make_shared<Http1Connection<beast::test::stream>>(std::move(state), std::move(stream), "192.0.2.1:1234",
                                                                  std::move(tracked));
  c->Start();
}

void ServeHttp1(std::shared_ptr<ServerState> state, std::unique_ptr<TlsStream> stream, std::string remoteAddr,
                std::shared_ptr<Tracked> tracked) {
  auto c = std::make_shared<Http1Connection<TlsStream>>(std::move(state), std::move(stream), std::move(remoteAddr),
                                                        std::move(tracked));
  c->Start();
}

}  // namespace tessera::platform::http::detail
