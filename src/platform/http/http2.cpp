#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>

#include "platform/http/limits.hpp"
#include "platform/http/server_internal.hpp"

namespace tessera::platform::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using Clock = std::chrono::steady_clock;

// Answers up to this size are sent whole with a Content-Length.
// Bytes of one answer waiting for the connection; a handler writing more waits.
constexpr std::size_t kStreamBuffer = 64 * 1024;
// Output gathered from the session for one socket write.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::uint32_t kMaxConcurrentStreams = 250;
// Received request data is acknowledged at the connection level at once (the
// per-stream windows bound each handler), so a generous connection window
// only keeps uploads on several streams from waiting on one another.
constexpr std::int32_t kConnectionWindow = 1 << 20;
constexpr std::chrono::seconds kSettingsAckTimeout{10};
constexpr std::chrono::seconds kCloseTimeout{2};

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

std::string lowerCase(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Fields that only mean something to one HTTP/1.1 connection are not allowed
// in an HTTP/2 header block.
bool connectionSpecific(std::string_view lower) {
  return lower == "connection" || lower == "keep-alive" || lower == "proxy-connection" ||
         lower == "transfer-encoding" || lower == "upgrade";
}

// Header values may not break the header block: CR, LF and NUL become blanks.
std::string sanitizeValue(std::string_view v) {
  std::string out(v);
  for (char& c : out) {
    if (c == '\r' || c == '\n' || c == '\0') c = ' ';
  }
  return out;
}

// What the connection and the handler of one stream share. The connection's
// strand fills the request body and drains the answer; the handler thread
// does the opposite, each side waking the other.
struct StreamState {
  explicit StreamState(std::int32_t id) : id(id) {}
  const std::int32_t id;

  // Touched only on the strand while the header block comes in.
  std::shared_ptr<Request> req = std::make_shared<Request>();
  std::string method, path, scheme, authority;
  std::vector<std::string> cookies;
  std::size_t headerBytes = 0;
  bool headersTooLarge = false;
  bool dispatched = false;
  bool handled = false;  // a handler reads the body
  bool expectContinue = false;
  bool sentContinue = false;
  std::optional<Clock::time_point> readDeadline;
  std::optional<Clock::time_point> writeDeadline;
  std::unique_ptr<asio::steady_timer> timer;

  std::mutex mu;
  std::condition_variable cv;
  std::string in;  // request body bytes not yet read by the handler
  std::size_t inPos = 0;
  bool inEnded = false;
  std::string out;  // answer bytes not yet taken by the session
  std::size_t outPos = 0;
  bool outEnded = false;
  bool outShort = false;  // the body ended before its declared length
  bool wakePosted = false;
  bool closed = false;
};

}  // namespace

class Http2Session final : public Connection, public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(std::shared_ptr<ServerState> state, std::unique_ptr<TlsStream> stream, std::string remoteAddr)
      : state_(std::move(state)),
        stream_(std::move(stream)),
        remoteAddr_(std::move(remoteAddr)),
        idleTimer_(stream_->get_executor()),
        settingsTimer_(stream_->get_executor()),
        closeTimer_(stream_->get_executor()) {}

  ~Http2Session() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  void Start();

  void Stop() override {
    asio::post(stream_->get_executor(), [self = shared_from_this()] { self->goAway(); });
  }

  // --- called from handler threads

  // Blocks until body bytes arrive; 0 at the end of the body.
  std::expected<std::size_t, std::string> ReadBody(const std::shared_ptr<StreamState>& st, char* dst,
                                                   std::size_t n);
  // Queues the header block; hasBody tells whether data follows.
  void SubmitHeaders(const std::shared_ptr<StreamState>& st, int status, Header h, bool hasBody);
  // Appends answer bytes, waiting while the stream's buffer is full; false
  // once the stream is gone.
  bool PushData(const std::shared_ptr<StreamState>& st, std::string_view data, bool end,
                bool shortBody = false);
  // Ends a stream whose handler was abandoned.
  void Reset(const std::shared_ptr<StreamState>& st, std::uint32_t code);

  const std::shared_ptr<ServerState>& State() const { return state_; }

 private:
  friend struct Callbacks;

  // --- strand only

  void doRead();
  void onRead(beast::error_code ec, std::size_t n);
  void flush();
  void onWrite(beast::error_code ec);
  void goAway();
  void closeNow();
  void failStreams();
  void gracefulClose();
  void armIdleTimer();
  void armStreamTimer(const std::shared_ptr<StreamState>& st);
  void onStreamTimer(std::int32_t id);
  std::shared_ptr<StreamState> find(std::int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
  }

  void dispatch(const std::shared_ptr<StreamState>& st);
  void answerDirectly(const std::shared_ptr<StreamState>& st, int status, const std::string& text);
  void submitResponse(const std::shared_ptr<StreamState>& st, int status, const Header& h, bool hasBody);
  void wake(const std::shared_ptr<StreamState>& st);
  void serve(const std::shared_ptr<StreamState>& st, Request& req);

  std::shared_ptr<ServerState> state_;
  std::unique_ptr<TlsStream> stream_;
  std::string remoteAddr_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  asio::steady_timer idleTimer_;
  asio::steady_timer settingsTimer_;
  asio::steady_timer closeTimer_;
  std::array<std::uint8_t, 16 * 1024> readBuf_{};
  std::string writeBuf_;
  bool writing_ = false;
  bool closed_ = false;
  bool closing_ = false;
};

// The nghttp2 callbacks; user_data is the session, and every one runs on the
// connection's strand inside mem_recv or mem_send.
struct Callbacks {
  static Http2Session& self(void* p) { return *static_cast<Http2Session*>(p); }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = self(user);
    auto st = std::make_shared<StreamState>(frame->hd.stream_id);
    s.streams_[st->id] = st;
    s.idleTimer_.cancel();
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name,
                      std::size_t namelen, const std::uint8_t* value, std::size_t valuelen, std::uint8_t,
                      void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto st = self(user).find(frame->hd.stream_id);
    if (!st) return 0;
    // The size a peer must budget per field, as SETTINGS_MAX_HEADER_LIST_SIZE counts it.
    st->headerBytes += namelen + valuelen + 32;
    if (st->headerBytes > self(user).state_->config.MaxHeaderBytes || namelen + valuelen >= limits::kFieldBytes)
      st->headersTooLarge = true;
    if (st->headersTooLarge) return 0;
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      st->method = std::move(v);
    else if (n == ":path")
      st->path = std::move(v);
    else if (n == ":scheme")
      st->scheme = std::move(v);
    else if (n == ":authority")
      st->authority = std::move(v);
    else if (n.starts_with(':'))
      return 0;
    else if (n == "cookie")
      st->cookies.push_back(std::move(v));
    else
      st->req->Header.Add(n, std::move(v));
    return 0;
  }

  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto& s = self(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) s.settingsTimer_.cancel();
        return 0;
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA: {
        auto st = s.find(frame->hd.stream_id);
        if (!st) return 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
            std::lock_guard lock(st->mu);
            st->inEnded = true;
          }
          s.dispatch(st);
          return 0;
        }
        if ((frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0) {
          {
            std::lock_guard lock(st->mu);
            st->inEnded = true;
          }
          st->cv.notify_all();
          if (st->timer) s.armStreamTimer(st);
        }
        return 0;
      }
      default:
        return 0;
    }
  }

  static int onDataChunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                         std::size_t len, void* user) {
    nghttp2_session_consume_connection(session, len);
    auto st = self(user).find(id);
    if (!st || !st->handled) {
      nghttp2_session_consume_stream(session, id, len);
      return 0;
    }
    {
      std::lock_guard lock(st->mu);
      if (st->inPos > 0 && st->inPos * 2 >= st->in.size()) {
        st->in.erase(0, st->inPos);
        st->inPos = 0;
      }
      st->in.append(reinterpret_cast<const char*>(data), len);
    }
    st->cv.notify_all();
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& s = self(user);
    auto it = s.streams_.find(id);
    if (it == s.streams_.end()) return 0;
    auto st = it->second;
    s.streams_.erase(it);
    {
      std::lock_guard lock(st->mu);
      st->closed = true;
    }
    st->cv.notify_all();
    if (st->timer) st->timer->cancel();
    if (s.streams_.empty()) s.armIdleTimer();
    return 0;
  }

  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& s = self(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      // A peer that never acknowledges our settings cannot be relied on to honour them.
      s.settingsTimer_.expires_after(kSettingsAckTimeout);
      s.settingsTimer_.async_wait([self = s.shared_from_this()](beast::error_code ec) {
        if (ec || self->closed_) return;
        nghttp2_session_terminate_session(self->session_, NGHTTP2_SETTINGS_TIMEOUT);
        self->flush();
      });
      return 0;
    }
    // A complete answer to a request whose body is still coming: ask the
    // client to stop sending rather than read the rest.
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0 &&
        nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // Hands the session the next piece of an answer, or defers the stream
  // until its handler writes more.
  static ssize_t readAnswer(nghttp2_session*, std::int32_t id, std::uint8_t* buf, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto st = self(user).find(id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    std::size_t n = 0;
    {
      std::lock_guard lock(st->mu);
      n = std::min(length, st->out.size() - st->outPos);
      std::memcpy(buf, st->out.data() + st->outPos, n);
      st->outPos += n;
      if (st->outPos == st->out.size()) {
        st->out.clear();
        st->outPos = 0;
        if (!st->outEnded) {
          if (n == 0) return NGHTTP2_ERR_DEFERRED;
        } else if (st->outShort) {
          // A body shorter than its declared length cannot be mended: the
          // stream is reset once the bytes written are out.
          if (n == 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
        } else {
          *flags |= NGHTTP2_DATA_FLAG_EOF;
        }
      }
    }
    st->cv.notify_all();
    return static_cast<ssize_t>(n);
  }
};

void Http2Session::Start() {
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Callbacks::onFrameSend);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Flow control follows what handlers actually read, not what the socket delivers.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  nghttp2_session_server_new2(&session_, cbs, this, opt);
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  const auto maxHeaders =
      static_cast<std::uint32_t>(std::min<std::size_t>(state_->config.MaxHeaderBytes, UINT32_MAX));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, maxHeaders},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow);

  // Time-outs are kept here, per stream and for the idle connection; the
  // socket's own deadline would also cut the read that is always pending.
  beast::get_lowest_layer(*stream_).expires_never();
  if (state_->stopping) {
    goAway();
    return;
  }
  armIdleTimer();
  flush();
  doRead();
}

// Waits for the next bytes from the client.
void Http2Session::doRead() {
  stream_->async_read_some(
      asio::buffer(readBuf_),
      [self = shared_from_this()](beast::error_code ec, std::size_t n) { self->onRead(ec, n); });
}

// Feeds the bytes to the session and sends whatever it answers.
void Http2Session::onRead(beast::error_code ec, std::size_t n) {
  if (closed_) {
    // Reading away after the GOAWAY, until the client hangs up.
    if (!ec) {
      doRead();
      return;
    }
    closeTimer_.cancel();
    beast::error_code ignored;
    beast::get_lowest_layer(*stream_).socket().close(ignored);
    return;
  }
  if (ec) {
    closeNow();
    return;
  }
  const auto rv = nghttp2_session_mem_recv(session_, readBuf_.data(), n);
  if (rv < 0) {
    // A bad preface or a flood: say why if we still can, then hang up.
    if (rv != NGHTTP2_ERR_BAD_CLIENT_MAGIC)
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
    else
      closing_ = true;
  }
  flush();
  if (!closed_ && !closing_ && nghttp2_session_want_read(session_) != 0) doRead();
}

// Writes the session's pending frames, one socket write at a time.
void Http2Session::flush() {
  if (writing_ || closed_) return;
  writeBuf_.clear();
  if (!closing_) {
    while (writeBuf_.size() < kWriteBatch) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) {
        closeNow();
        return;
      }
      if (n == 0) break;
      writeBuf_.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
    }
  }
  if (writeBuf_.empty()) {
    if (closing_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
      gracefulClose();
    }
    return;
  }
  writing_ = true;
  asio::async_write(*stream_, asio::buffer(writeBuf_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
}

void Http2Session::onWrite(beast::error_code ec) {
  writing_ = false;
  if (ec) {
    closeNow();
    return;
  }
  flush();
}

// Tells the client to go away; the connection ends once that is sent.
void Http2Session::goAway() {
  if (closed_) return;
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  closeTimer_.expires_after(kCloseTimeout);
  closeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->closeNow();
  });
  flush();
}

// Ends the connection after the last frame is out: the sending side is shut
// and what the client still sends is read away for a moment, so that the
// GOAWAY is not lost to a reset.
void Http2Session::gracefulClose() {
  if (closed_ || writing_) return;
  closed_ = true;
  failStreams();
  beast::error_code ignored;
  beast::get_lowest_layer(*stream_).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  closeTimer_.expires_after(kCloseTimeout);
  closeTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec) return;
    beast::error_code ignored;
    beast::get_lowest_layer(*self->stream_).socket().close(ignored);
  });
}

void Http2Session::closeNow() {
  closed_ = true;
  failStreams();
  closeTimer_.cancel();
  beast::error_code ignored;
  beast::get_lowest_layer(*stream_).socket().close(ignored);
}

// Wakes every handler still waiting on this connection; their reads fail and
// their writes return false.
void Http2Session::failStreams() {
  for (auto& [id, st] : streams_) {
    {
      std::lock_guard lock(st->mu);
      st->closed = true;
    }
    st->cv.notify_all();
    if (st->timer) st->timer->cancel();
  }
  streams_.clear();
  idleTimer_.cancel();
  settingsTimer_.cancel();
}

// A connection without open streams goes away after the idle time-out (the
// read time-out when no idle time-out is set).
void Http2Session::armIdleTimer() {
  const auto& cfg = state_->config;
  const auto wait = cfg.IdleTimeout.count() > 0 ? cfg.IdleTimeout : cfg.ReadTimeout;
  if (wait.count() <= 0 || closed_) return;
  idleTimer_.expires_after(wait);
  idleTimer_.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (ec || self->closed_ || !self->streams_.empty()) return;
    self->goAway();
  });
}

// A stream gets the read time-out for its body and the write time-out for its
// answer, both counted from the end of its header block.
void Http2Session::armStreamTimer(const std::shared_ptr<StreamState>& st) {
  bool bodyDone = false;
  {
    std::lock_guard lock(st->mu);
    bodyDone = st->inEnded;
  }
  std::optional<Clock::time_point> at = st->writeDeadline;
  if (!bodyDone && st->readDeadline && (!at || *st->readDeadline < *at)) at = st->readDeadline;
  if (!at) {
    st->timer->cancel();
    return;
  }
  st->timer->expires_at(*at);
  st->timer->async_wait([self = shared_from_this(), id = st->id](beast::error_code ec) {
    if (!ec) self->onStreamTimer(id);
  });
}

void Http2Session::onStreamTimer(std::int32_t id) {
  auto st = find(id);
  if (!st || closed_) return;
  bool bodyDone = false;
  {
    std::lock_guard lock(st->mu);
    bodyDone = st->inEnded;
  }
  const auto now = Clock::now();
  const bool late = (st->writeDeadline && now >= *st->writeDeadline) ||
                    (!bodyDone && st->readDeadline && now >= *st->readDeadline);
  if (!late) {
    armStreamTimer(st);
    return;
  }
  // The handler is released at once, even when the reset cannot go out yet.
  {
    std::lock_guard lock(st->mu);
    st->closed = true;
  }
  st->cv.notify_all();
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  flush();
}

// Turns a complete header block into a Request and hands it to the handler pool.
void Http2Session::dispatch(const std::shared_ptr<StreamState>& st) {
  if (st->dispatched) return;
  st->dispatched = true;
  if (st->headersTooLarge) {
    answerDirectly(st, 431, "431 Request Header Fields Too Large");
    return;
  }
  auto& req = *st->req;
  req.Method = st->method;
  req.RequestURI = st->path;
  req.Proto = "HTTP/2.0";
  req.RemoteAddr = remoteAddr_;
  req.Tls = true;
  // Several cookie fields are one Cookie header to everything above the wire.
  if (!st->cookies.empty()) {
    std::string joined;
    for (const auto& c : st->cookies) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    req.Header.Set("Cookie", std::move(joined));
  }
  const auto hosts = req.Header.Values("Host");
  if (hosts.size() > 1) {
    answerDirectly(st, 400, "400 Bad Request: too many Host headers");
    return;
  }
  // :authority names the host; a Host field stands in when it is absent and
  // may not contradict it.
  if (!st->authority.empty() && !hosts.empty() && hosts.front() != st->authority) {
    answerDirectly(st, 400, "400 Bad Request: malformed Host header");
    return;
  }
  req.Host = !st->authority.empty() ? st->authority : (hosts.empty() ? std::string() : hosts.front());
  if (req.Host.empty()) {
    answerDirectly(st, 400, "400 Bad Request: missing required Host header");
    return;
  }
  if (!ValidHostHeader(req.Host)) {
    answerDirectly(st, 400, "400 Bad Request: malformed Host header");
    return;
  }
  auto url = ParseRequestURI(req.RequestURI);
  if (!url) {
    answerDirectly(st, 400, "400 Bad Request");
    return;
  }
  req.Url = std::move(*url);
  req.Url.Host.clear();
  req.Url.Scheme.clear();
  st->expectContinue = lowerCase(req.Header.Get("Expect")) == "100-continue";

  const auto& cfg = state_->config;
  const auto now = Clock::now();
  if (cfg.ReadTimeout.count() > 0) st->readDeadline = now + cfg.ReadTimeout;
  if (cfg.WriteTimeout.count() > 0) st->writeDeadline = now + cfg.WriteTimeout;
  if (st->readDeadline || st->writeDeadline) {
    st->timer = std::make_unique<asio::steady_timer>(stream_->get_executor());
    armStreamTimer(st);
  }

  class BodyReader final : public Body {
   public:
    BodyReader(std::shared_ptr<Http2Session> s, std::shared_ptr<StreamState> st)
        : s_(std::move(s)), st_(std::move(st)) {}
    std::expected<std::size_t, std::string> Read(char* dst, std::size_t n) override {
      if (n == 0) return 0;
      return s_->ReadBody(st_, dst, n);
    }

   private:
    std::shared_ptr<Http2Session> s_;
    std::shared_ptr<StreamState> st_;
  };
  req.Body = std::make_shared<BodyReader>(shared_from_this(), st);
  st->handled = true;
  // The request (which holds the body, which holds the stream) leaves the
  // stream here, so that the two do not keep each other alive.
  RunOnHandlerPool([self = shared_from_this(), st, req = std::move(st->req)] { self->serve(st, *req); });
}

// Answers a request the handler never sees (a malformed header block).
void Http2Session::answerDirectly(const std::shared_ptr<StreamState>& st, int status,
                                  const std::string& text) {
  Header h = OwnAnswerHeader(state_->config, text.size());
  {
    std::lock_guard lock(st->mu);
    st->out = text;
    st->outEnded = true;
  }
  submitResponse(st, status, h, true);
}

void Http2Session::submitResponse(const std::shared_ptr<StreamState>& st, int status, const Header& h,
                                  bool hasBody) {
  std::vector<std::string> names;
  std::vector<std::string> values;
  names.reserve(h.Fields().size() + 1);
  values.reserve(h.Fields().size() + 1);
  names.emplace_back(":status");
  values.push_back(std::to_string(status));
  for (const auto& [k, v] : h.Fields()) {
    if (!validFieldName(k)) continue;
    auto name = lowerCase(k);
    if (connectionSpecific(name)) continue;
    names.push_back(std::move(name));
    values.push_back(sanitizeValue(v));
  }
  std::vector<nghttp2_nv> nva(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    nva[i] = {reinterpret_cast<std::uint8_t*>(names[i].data()),
              reinterpret_cast<std::uint8_t*>(values[i].data()), names[i].size(), values[i].size(),
              NGHTTP2_NV_FLAG_NONE};
  }
  nghttp2_data_provider prd{};
  prd.read_callback = Callbacks::readAnswer;
  nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), hasBody ? &prd : nullptr);
  flush();
}

// Resumes a stream that was waiting for its handler.
void Http2Session::wake(const std::shared_ptr<StreamState>& st) {
  {
    std::lock_guard lock(st->mu);
    st->wakePosted = false;
  }
  if (closed_ || !find(st->id)) return;
  nghttp2_session_resume_data(session_, st->id);
  flush();
}

std::expected<std::size_t, std::string> Http2Session::ReadBody(const std::shared_ptr<StreamState>& st,
                                                               char* dst, std::size_t n) {
  std::size_t got = 0;
  {
    std::unique_lock lock(st->mu);
    if (st->expectContinue && !st->sentContinue && !st->inEnded && st->inPos == st->in.size()) {
      // The client waits for a go-ahead before it sends the body.
      st->sentContinue = true;
      asio::post(stream_->get_executor(), [self = shared_from_this(), st] {
        if (self->closed_ || !self->find(st->id)) return;
        const nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
                            reinterpret_cast<std::uint8_t*>(const_cast<char*>("100")), 7, 3,
                            NGHTTP2_NV_FLAG_NONE};
        nghttp2_submit_headers(self->session_, NGHTTP2_FLAG_NONE, st->id, nullptr, &nv, 1, nullptr);
        self->flush();
      });
    }
    st->cv.wait(lock, [&] { return st->inPos < st->in.size() || st->inEnded || st->closed; });
    if (st->inPos == st->in.size()) {
      if (st->inEnded) return 0;
      return std::unexpected(std::string("http2: stream closed"));
    }
    got = std::min(n, st->in.size() - st->inPos);
    std::memcpy(dst, st->in.data() + st->inPos, got);
    st->inPos += got;
  }
  // Only now may the client send more on this stream.
  asio::post(stream_->get_executor(), [self = shared_from_this(), id = st->id, got] {
    if (self->closed_) return;
    nghttp2_session_consume_stream(self->session_, id, got);
    self->flush();
  });
  return got;
}

void Http2Session::SubmitHeaders(const std::shared_ptr<StreamState>& st, int status, Header h, bool hasBody) {
  asio::post(stream_->get_executor(), [self = shared_from_this(), st, status, h = std::move(h), hasBody] {
    if (self->closed_ || !self->find(st->id)) return;
    self->submitResponse(st, status, h, hasBody);
  });
}

bool Http2Session::PushData(const std::shared_ptr<StreamState>& st, std::string_view data, bool end,
                            bool shortBody) {
  do {
    bool post = false;
    {
      std::unique_lock lock(st->mu);
      st->cv.wait(lock, [&] { return st->closed || st->out.size() - st->outPos < kStreamBuffer; });
      if (st->closed) return false;
      const std::size_t room = kStreamBuffer - (st->out.size() - st->outPos);
      const std::size_t take = std::min(room, data.size());
      st->out.append(data.substr(0, take));
      data.remove_prefix(take);
      if (data.empty() && end) {
        st->outEnded = true;
        st->outShort = shortBody;
      }
      if (!st->wakePosted) {
        st->wakePosted = true;
        post = true;
      }
    }
    if (post) asio::post(stream_->get_executor(), [self = shared_from_this(), st] { self->wake(st); });
  } while (!data.empty());
  return true;
}

void Http2Session::Reset(const std::shared_ptr<StreamState>& st, std::uint32_t code) {
  {
    std::lock_guard lock(st->mu);
    st->closed = true;
  }
  asio::post(stream_->get_executor(), [self = shared_from_this(), id = st->id, code] {
    if (self->closed_) return;
    nghttp2_submit_rst_stream(self->session_, NGHTTP2_FLAG_NONE, id, code);
    self->flush();
  });
}

namespace {

// The answer of one HTTP/2 stream, with the HTTP/1.1 writer's rules: small
// answers go out whole with a Content-Length, longer ones stream through the
// stream's bounded buffer, each write waiting while it is full.
class Http2Writer final : public AnswerWriter {
 public:
  Http2Writer(Http2Session& s, std::shared_ptr<StreamState> st, bool head)
      : AnswerWriter(head), s_(s), st_(std::move(st)) {}

  // Completes the answer once the handler has returned.
  void Finish() {
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return;
    const bool bodyAllowed = BodyAllowedForStatus(status_) && !head_;
    if (!headerSent_) {
      if (!sendHeader(true)) return;
    } else if (!bodyAllowed) {
      return;
    }
    s_.PushData(st_, buf_, true, ShortBody());
    buf_.clear();
  }

 private:
  bool FlushBuffer() override {
    if (failed_) return false;
    if (!headerSent_) sendHeader(false);
    if (!BodyAllowedForStatus(status_) || head_) return true;
    if (buf_.empty()) return true;
    if (!s_.PushData(st_, buf_, false)) failed_ = true;
    buf_.clear();
    return !failed_;
  }

  // Returns whether DATA frames follow the header block.
  bool sendHeader(bool final) {
    headerSent_ = true;
    PrepareHeader(final);
    const bool bodyAllowed = BodyAllowedForStatus(status_);
    const bool hasBody = bodyAllowed && !head_ && !(final && buf_.empty() && declared_ <= 0);
    s_.SubmitHeaders(st_, status_, sent_, hasBody);
    return hasBody;
  }

  Http2Session& s_;
  std::shared_ptr<StreamState> st_;
};

}  // namespace

// Runs on the handler pool.
void Http2Session::serve(const std::shared_ptr<StreamState>& st, Request& req) {
  Http2Writer w(*this, st, req.Method == "HEAD");
  if (RunHandler(state_->config.Handler, w, req)) {
    Reset(st, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  w.Finish();
}

// HTTP/2 is offered through ALPN.
bool Http2Available() { return true; }

void ServeHttp2(std::shared_ptr<ServerState> state, std::unique_ptr<TlsStream> stream,
                std::string remoteAddr) {
  auto session = std::make_shared<Http2Session>(state, std::move(stream), std::move(remoteAddr));
  state->Track(session);
  session->Start();
}

}  // namespace tessera::platform::http::detail
