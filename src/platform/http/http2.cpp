// HTTP/2 over a TLS connection, beside HTTP/1.1: one nghttp2 session per
// connection, everything on the connection's own I/O thread. Each stream's
// handler runs in a coroutine there; it suspends on its stream's pipe while
// the body has not arrived or its answer buffer is full, and the session
// wakes it.

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <array>
#include <boost/asio/bind_allocator.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <cstring>
#include <list>
#include <map>
#include <malloc.h>
#include <sys/mman.h>
#include <optional>
#include <stdexcept>

#include "platform/http/lane_impl.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/pipe.hpp"
#include "platform/http/request_setup.hpp"
#include "platform/http/runtime.hpp"
#include "platform/http/server_internal.hpp"
#include "platform/text/ascii.hpp"

namespace tessera::platform::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;

// Output gathered from the session for one socket write: four full TLS
// records.
constexpr std::size_t kWriteBatch = 64 * 1024;
constexpr std::size_t kFrameHeader = 9;
// The frame size every peer takes; larger frames would make the session grow
// its frame buffer.
constexpr std::size_t kFramePayload = 16 * 1024;
// The batch and the frame that may run over it.
constexpr std::size_t kWriteBuffer = kWriteBatch + kFramePayload + 1024;
// A frame cut to end a write is not cut below this; the write runs over.
constexpr std::size_t kShortestFrame = 1024;
// A handler's bytes left over when a write is full, copied up to this size
// rather than sent alone in a short write.
constexpr std::size_t kLentRestCopied = 4 * 1024;
// Handlers of one connection running at once; further streams wait, holding
// their header but no coroutine.
constexpr std::size_t kRunningPerConnection = 64;
// Resets of streams not yet answered that end the connection (rapid reset):
// a burst of 100, and 10 more each second.
constexpr double kUnansweredResets = 100;
constexpr double kResetsPerSecond = 10;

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

// One stream: its head while it comes in, then the pipes between its handler
// and the session.
struct StreamState {
  StreamState(std::int32_t id, const asio::any_io_executor& ex) : id(id), in(ex, 0), out(ex, limits::kStreamAnswerBuffer) {}
  const std::int32_t id;

  RequestHead head;
  std::vector<std::string> cookies;
  std::size_t headerBytes = 0;
  bool headersTooLarge = false;
  bool refused = false;     // over the connection's header budget
  bool dispatched = false;  // queued or running
  bool handled = false;     // a handler reads the body
  bool answered = false;    // the response header was submitted
  bool delivered = false;   // the last frame of the answer went out
  bool expectContinue = false;
  bool sentContinue = false;
  bool endedIn = false;  // END_STREAM from the client
  std::optional<Clock::time_point> readDeadline;
  std::optional<Clock::time_point> writeDeadline;
  std::unique_ptr<asio::steady_timer> timer;
  CancelFlag cancelled = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::function<void()>> abandon = std::make_shared<std::function<void()>>();
  // Cancels the handler's work; a lane job not yet taken is given up at once.
  void Cancel() {
    cancelled->store(true);
    if (*abandon) (*abandon)();
  }

  Pipe in;   // request body: the session writes, the handler reads
  Pipe out;  // answer: the handler writes, the session reads
  bool outShort = false;  // the body ended before its declared length
};

// The session's timers run on the loop's own executor type: a wait then
// carries no polymorphic executor, and the idle timer's wait lasts as long as
// the connection idles. Sessions always run on an io_context.
using LoopTimer = asio::basic_waitable_timer<Clock, asio::wait_traits<Clock>, asio::io_context::executor_type>;

asio::io_context::executor_type loopExecutor(const asio::any_io_executor& ex) {
  const auto* loop = ex.target<asio::io_context::executor_type>();
  if (loop == nullptr) throw std::logic_error("HTTP/2 session off an io_context");
  return *loop;
}

}  // namespace

// nghttp2's memory for one session. Its buffer for outgoing frames (16 KiB,
// kept for the session's life) and its zeroed tables get pages of their own:
// from the heap they would be resident at once, on recycled pages; mapped,
// only the pages written are, and an idle connection hands the frame
// buffer's back.
class SessionMemory {
 public:
  SessionMemory() = default;
  SessionMemory(const SessionMemory&) = delete;
  SessionMemory& operator=(const SessionMemory&) = delete;

  nghttp2_mem* Mem() { return &mem_; }

  // The blocks the new session took that are not zeroed tables: its frame
  // buffer, whose contents are dead whenever no frame is pending.
  void MarkFrameBuffer() {
    for (auto& b : mapped_) b.frames = !b.zeroed;
  }
  // Drops the frame buffer's pages; only while nghttp2 holds no frame.
  void Release() {
    for (const auto& b : mapped_) {
      if (b.frames) madvise(b.p, b.len, MADV_DONTNEED);
    }
  }

 private:
  static constexpr std::size_t kMapFrom = 16 * 1024;
  static constexpr std::size_t kMapZeroedFrom = 4096;
  struct Block {
    void* p;
    std::size_t len;
    bool zeroed;
    bool frames;
  };

  static SessionMemory& self(void* u) { return *static_cast<SessionMemory*>(u); }
  void* map(std::size_t n, bool zeroed) {
    void* p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    mapped_.push_back({p, n, zeroed, false});
    return p;
  }
  // The size of a mapped block, 0 for one from the heap.
  std::size_t mappedSize(void* p) const {
    for (const auto& b : mapped_) {
      if (b.p == p) return b.len;
    }
    return 0;
  }
  static void* alloc(std::size_t n, void* u) { return n >= kMapFrom ? self(u).map(n, false) : std::malloc(n); }
  static void release(void* p, void* u) {
    if (p == nullptr) return;
    auto& m = self(u);
    for (auto it = m.mapped_.begin(); it != m.mapped_.end(); ++it) {
      if (it->p == p) {
        munmap(it->p, it->len);
        m.mapped_.erase(it);
        return;
      }
    }
    std::free(p);
  }
  static void* zeroed(std::size_t k, std::size_t n, void* u) {
    if (n != 0 && k > SIZE_MAX / n) return nullptr;
    // Mapped pages start zeroed and cost nothing until written: the stream
    // table of a connection without streams stays untouched.
    return k * n >= kMapZeroedFrom ? self(u).map(k * n, true) : std::calloc(k, n);
  }
  static void* resize(void* p, std::size_t n, void* u) {
    auto& m = self(u);
    if (p == nullptr) return alloc(n, u);
    const std::size_t old = m.mappedSize(p);
    if (old == 0 && n < kMapFrom) return std::realloc(p, n);
    void* q = alloc(n, u);
    if (q == nullptr) return nullptr;
    std::memcpy(q, p, std::min(n, old != 0 ? old : malloc_usable_size(p)));
    release(p, u);
    return q;
  }

  std::vector<Block> mapped_;
  nghttp2_mem mem_{this, alloc, release, zeroed, resize};
};

class Http2Session final : public Connection, public std::enable_shared_from_this<Http2Session> {
 public:
  Http2Session(std::shared_ptr<ServerState> state, std::unique_ptr<Transport> transport, std::string remoteAddr,
               std::shared_ptr<Tracked> tracked)
      : state_(std::move(state)),
        stream_(std::move(transport)),
        remoteAddr_(std::move(remoteAddr)),
        tracked_(std::move(tracked)),
        laneJobs_(std::make_shared<std::size_t>(0)),
        idleTimer_(loopExecutor(stream_->Executor())),
        lastActive_(Clock::now()) {}

  ~Http2Session() override {
    if (session_ != nullptr) nghttp2_session_del(session_);
  }

  Http2Session(const Http2Session&) = delete;
  Http2Session& operator=(const Http2Session&) = delete;

  void Start();

  void Shutdown() override {
    asio::post(stream_->Executor(), [self = shared_from_this()] { self->goAwayGracefully(); });
  }
  // GOAWAY first, so that the client knows; the socket closes once it is out.
  void Close() override {
    asio::post(stream_->Executor(), [self = shared_from_this()] { self->goAway(); });
  }
  [[nodiscard]] Clock::time_point LastActive() const override { return lastActive_.load(); }
  [[nodiscard]] bool Idle() const override { return openStreams_.load() == 0; }

  // --- inside a stream's coroutine

  std::expected<std::size_t, std::string> ReadBody(const std::shared_ptr<StreamState>& st, char* dst,
                                                   std::size_t n);
  // Submits the header block; hasBody tells whether data follows, and then
  // the block is sent by the next PushData.
  void SubmitHeaders(const std::shared_ptr<StreamState>& st, int status, const Header& h, bool hasBody);
  // Appends answer bytes, suspending while the stream's buffer is full;
  // false once the stream is gone.
  bool PushData(const std::shared_ptr<StreamState>& st, std::string_view data, bool end, bool shortBody = false);
  // Hands answer bytes to the session without copying them, suspending until
  // they are all in a write; false once the stream is gone.
  bool LendData(const std::shared_ptr<StreamState>& st, std::string_view data);
  // Ends a stream whose handler was abandoned.
  void Reset(const std::shared_ptr<StreamState>& st, std::uint32_t code);

 private:
  friend struct Callbacks;

  void doRead();
  void onReadable(beast::error_code ec);
  bool onRead(beast::error_code ec, const std::uint8_t* data, std::size_t n);
  void flush();
  void flushSoon();
  void onWrite(beast::error_code ec);
  void goAway();
  void goAwayGracefully();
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
  void closeStream(const std::shared_ptr<StreamState>& st);

  void dispatch(const std::shared_ptr<StreamState>& st);
  void runNext();
  void run(const std::shared_ptr<StreamState>& st);
  void answerDirectly(const std::shared_ptr<StreamState>& st, int status, const std::string& text);
  void submitResponse(const std::shared_ptr<StreamState>& st, int status, const Header& h, bool hasBody);
  void serve(const std::shared_ptr<StreamState>& st, Request& req, asio::yield_context& yield);

  std::shared_ptr<ServerState> state_;
  std::unique_ptr<Transport> stream_;
  std::string remoteAddr_;
  std::shared_ptr<Tracked> tracked_;
  std::shared_ptr<std::size_t> laneJobs_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::shared_ptr<StreamState>> streams_;
  // Dispatched, not yet running. A list, as an empty deque already holds a
  // 576-byte block, and most connections never queue a stream.
  std::list<std::shared_ptr<StreamState>> waiting_;
  std::size_t running_ = 0;
  std::size_t headerBytesHeld_ = 0;
  std::int32_t lastStreamId_ = 0;
  double resetAllowance_ = kUnansweredResets;
  Clock::time_point resetRefill_ = Clock::now();
  std::atomic<std::size_t> openStreams_{0};
  LoopTimer idleTimer_;
  // Made when first needed and dropped when done: an idle connection holds
  // only its idle timer.
  std::unique_ptr<LoopTimer> settingsTimer_;
  std::unique_ptr<LoopTimer> closeTimer_;
  LoopTimer& timer(std::unique_ptr<LoopTimer>& t) {
    if (!t) t = std::make_unique<LoopTimer>(idleTimer_.get_executor());
    return *t;
  }
  std::atomic<Clock::time_point> lastActive_;
  std::string writeBuf_;
  bool writing_ = false;
  bool flushPosted_ = false;
  bool closed_ = false;
  bool closing_ = false;
  bool shuttingDown_ = false;
  bool released_ = false;  // the frame buffer's pages went back; no stream since
  SessionMemory memory_;    // nghttp2_session_del, in the destructor's body, still frees through it
};

// The nghttp2 callbacks; user_data is the session, and every one runs on the
// connection's thread inside mem_recv or mem_send.
struct Callbacks {
  static Http2Session& self(void* p) { return *static_cast<Http2Session*>(p); }

  // A HEADERS frame that opens a stream below one already opened is a
  // protocol error; nghttp2 would drop it silently, so it is caught here.
  static int onBeginFrame(nghttp2_session* session, const nghttp2_frame_hd* hd, void* user) {
    auto& s = self(user);
    if (hd->type != NGHTTP2_HEADERS || hd->stream_id <= 0) return 0;
    if (hd->stream_id <= s.lastStreamId_ && !s.find(hd->stream_id) &&
        nghttp2_session_find_stream(session, hd->stream_id) == nullptr) {
      nghttp2_session_terminate_session(session, NGHTTP2_PROTOCOL_ERROR);
      return 0;
    }
    return 0;
  }

  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = self(user);
    auto st = std::make_shared<StreamState>(frame->hd.stream_id, s.stream_->Executor());
    st->head.http2 = true;
    s.lastStreamId_ = std::max(s.lastStreamId_, frame->hd.stream_id);
    // Over the budget for headers held, the stream is refused.
    if (s.headerBytesHeld_ >= limits::kConnectionHeaderBytes) st->refused = true;
    s.streams_[st->id] = st;
    ++s.openStreams_;
    s.released_ = false;
    s.idleTimer_.cancel();
    return 0;
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                      const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto& s = self(user);
    auto st = s.find(frame->hd.stream_id);
    if (!st || st->refused) return 0;
    // The size a peer must budget per field, as SETTINGS_MAX_HEADER_LIST_SIZE counts it.
    const std::size_t cost = namelen + valuelen + 32;
    st->headerBytes += cost;
    if (st->headerBytes > std::min(s.state_->config.MaxHeaderBytes, limits::kHeadBytes) ||
        namelen + valuelen >= limits::kFieldBytes)
      st->headersTooLarge = true;
    if (st->headersTooLarge) return 0;
    s.headerBytesHeld_ += cost;
    if (s.headerBytesHeld_ > limits::kConnectionHeaderBytes) {
      st->refused = true;
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    if (n == ":method")
      st->head.method = std::move(v);
    else if (n == ":path")
      st->head.target = std::move(v);
    else if (n == ":authority")
      st->head.authority = std::move(v);
    else if (n.starts_with(':'))
      return 0;
    else if (n == "cookie")
      st->cookies.push_back(std::move(v));
    else
      st->head.header.Add(n, std::move(v));
    return 0;
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& s = self(user);
    switch (frame->hd.type) {
      case NGHTTP2_SETTINGS:
        if ((frame->hd.flags & NGHTTP2_FLAG_ACK) != 0) s.settingsTimer_.reset();  // cancels its wait
        return 0;
      case NGHTTP2_RST_STREAM: {
        // An answer merely queued does not exempt the stream: the reset was
        // read before the client could have seen it.
        auto st = s.find(frame->hd.stream_id);
        if (!st || st->delivered) return 0;
        const auto now = Clock::now();
        s.resetAllowance_ = std::min(kUnansweredResets, s.resetAllowance_ + kResetsPerSecond *
                                                                                 std::chrono::duration<double>(now - s.resetRefill_).count());
        s.resetRefill_ = now;
        if (--s.resetAllowance_ < 0) nghttp2_session_terminate_session(session, NGHTTP2_ENHANCE_YOUR_CALM);
        return 0;
      }
      case NGHTTP2_HEADERS:
      case NGHTTP2_DATA: {
        auto st = s.find(frame->hd.stream_id);
        if (!st) return 0;
        const bool end = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
        if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
          if (end) {
            st->endedIn = true;
            st->in.End();
          }
          if (st->refused) {
            nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, st->id, NGHTTP2_REFUSED_STREAM);
            return 0;
          }
          s.dispatch(st);
          return 0;
        }
        if (end) {
          st->endedIn = true;
          st->in.End();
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
    // The stream window (what the handler has not read yet) bounds this.
    st->in.Put(std::string_view(reinterpret_cast<const char*>(data), len));
    return 0;
  }

  static int onStreamClose(nghttp2_session*, std::int32_t id, std::uint32_t, void* user) {
    auto& s = self(user);
    auto st = s.find(id);
    if (!st) return 0;
    s.closeStream(st);
    if (s.streams_.empty()) s.armIdleTimer();
    return 0;
  }

  static int onFrameSend(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    auto& s = self(user);
    if (frame->hd.type == NGHTTP2_SETTINGS && (frame->hd.flags & NGHTTP2_FLAG_ACK) == 0) {
      // A peer that never acknowledges our settings cannot be relied on to honour them.
      auto& t = s.timer(s.settingsTimer_);
      t.expires_after(s.state_->settingsAck);
      t.async_wait([self = s.shared_from_this()](beast::error_code ec) {
        if (ec || self->closed_) return;
        nghttp2_session_terminate_session(self->session_, NGHTTP2_SETTINGS_TIMEOUT);
        self->flush();
      });
      return 0;
    }
    if ((frame->hd.type != NGHTTP2_HEADERS && frame->hd.type != NGHTTP2_DATA) ||
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) == 0)
      return 0;
    // Only an answer that is out exempts its stream from the reset count.
    if (auto st = s.find(frame->hd.stream_id)) st->delivered = true;
    // A complete answer to a request whose body is still coming: ask the
    // client to stop sending rather than read the rest.
    if (nghttp2_session_get_stream_remote_close(session, frame->hd.stream_id) == 0) {
      nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id, NGHTTP2_NO_ERROR);
    }
    return 0;
  }

  // Sizes the next DATA frame: a frame that would spill over the write being
  // gathered ends at its edge instead, so that each write is a whole number
  // of full TLS records.
  static ssize_t frameLength(nghttp2_session*, std::uint8_t, std::int32_t, std::int32_t connWindow,
                             std::int32_t streamWindow, std::uint32_t maxFrame, void* user) {
    const auto& s = self(user);
    auto n = static_cast<std::size_t>(std::max(0, std::min(connWindow, streamWindow)));
    n = std::min<std::size_t>({n, maxFrame, kFramePayload});
    const std::size_t used = s.writeBuf_.size() + kFrameHeader;
    if (used < kWriteBatch && kWriteBatch - used >= kShortestFrame) n = std::min(n, kWriteBatch - used);
    return static_cast<ssize_t>(std::max<std::size_t>(n, 1));
  }

  // Tells the session how much of an answer the next frame carries, or
  // defers the stream until its handler writes more. The bytes stay in the
  // stream's pipe until sendAnswer moves them to the write.
  static ssize_t readAnswer(nghttp2_session*, std::int32_t id, std::uint8_t*, std::size_t length,
                            std::uint32_t* flags, nghttp2_data_source*, void* user) {
    auto st = self(user).find(id);
    if (!st) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    const std::size_t buffered = st->out.Buffered();
    const std::size_t n = std::min(length, buffered);
    if (n == buffered) {
      if (!st->out.Ended()) {
        if (n == 0) return NGHTTP2_ERR_DEFERRED;
      } else if (st->outShort) {
        // A body shorter than its declared length cannot be mended: the
        // stream is reset once the bytes written are out.
        if (n == 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
      } else {
        *flags |= NGHTTP2_DATA_FLAG_EOF;
      }
    }
    if (n > 0) *flags |= NGHTTP2_DATA_FLAG_NO_COPY;
    return static_cast<ssize_t>(n);
  }

  // A DATA frame goes straight from the stream's pipe into the write being
  // gathered, without passing through the session's own frame buffer.
  static int sendAnswer(nghttp2_session*, nghttp2_frame* frame, const std::uint8_t* framehd, std::size_t length,
                        nghttp2_data_source*, void* user) {
    auto& s = self(user);
    auto st = s.find(frame->hd.stream_id);
    // No padding is asked for, so the frame is its header and the payload.
    if (!st || st->out.Buffered() < length || frame->data.padlen > 0) return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;
    // A long answer gets room for a whole batch at once, so that its frames
    // are appended without moving what is gathered.
    if (length >= kShortestFrame && s.writeBuf_.capacity() < kWriteBuffer) s.writeBuf_.reserve(kWriteBuffer);
    s.writeBuf_.append(reinterpret_cast<const char*>(framehd), kFrameHeader);
    const std::size_t at = s.writeBuf_.size();
    s.writeBuf_.resize_and_overwrite(at + length, [&](char* p, std::size_t) { return at + st->out.Take(p + at, length); });
    // A full batch goes out before the session packs another frame. The
    // handler's next bytes join a short rest of its last ones in the next.
    if (s.writeBuf_.size() < kWriteBatch) return 0;
    st->out.KeepLentRest(kLentRestCopied);
    return NGHTTP2_ERR_PAUSE;
  }
};

void Http2Session::Start() {
  tracked_->Register(this, weak_from_this());
  tracked_->Opened("h2");
  nghttp2_session_callbacks* cbs = nullptr;
  nghttp2_session_callbacks_new(&cbs);
  nghttp2_session_callbacks_set_on_begin_frame_callback(cbs, Callbacks::onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(cbs, Callbacks::onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(cbs, Callbacks::onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, Callbacks::onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, Callbacks::onDataChunk);
  nghttp2_session_callbacks_set_on_stream_close_callback(cbs, Callbacks::onStreamClose);
  nghttp2_session_callbacks_set_on_frame_send_callback(cbs, Callbacks::onFrameSend);
  nghttp2_session_callbacks_set_data_source_read_length_callback(cbs, Callbacks::frameLength);
  nghttp2_session_callbacks_set_send_data_callback(cbs, Callbacks::sendAnswer);
  nghttp2_option* opt = nullptr;
  nghttp2_option_new(&opt);
  // Flow control follows what handlers actually read, not what the socket delivers.
  nghttp2_option_set_no_auto_window_update(opt, 1);
  // nghttp2's own guards against floods: queued acknowledgements, SETTINGS
  // entries, resets per second, CONTINUATION frames per header block, and
  // no memory kept for closed streams.
  nghttp2_option_set_max_outbound_ack(opt, 1000);
  nghttp2_option_set_max_settings(opt, 32);
  nghttp2_option_set_stream_reset_rate_limit(opt, 1000, 33);
  nghttp2_option_set_max_continuations(opt, 8);
  nghttp2_option_set_no_closed_streams(opt, 1);
  nghttp2_option_set_max_deflate_dynamic_table_size(opt, 4096);
  nghttp2_session_server_new3(&session_, cbs, this, opt, memory_.Mem());
  memory_.MarkFrameBuffer();
  nghttp2_option_del(opt);
  nghttp2_session_callbacks_del(cbs);

  const auto maxHeaders =
      static_cast<std::uint32_t>(std::min(std::min(state_->config.MaxHeaderBytes, limits::kHeadBytes),
                                          static_cast<std::size_t>(UINT32_MAX)));
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, limits::kConcurrentStreams},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, maxHeaders},
  };
  nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings));
  nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, limits::kConnectionWindow);

  if (state_->stopping) {
    goAway();
    return;
  }
  armIdleTimer();
  flush();
  doRead();
}

// Waits for the next bytes from the client; an idle connection holds no
// read buffer.
void Http2Session::doRead() {
  if (streams_.empty() && !released_ && !writing_ && nghttp2_session_want_write(session_) == 0) {
    // Nothing in flight: the frame buffer's contents are dead until the next frame.
    memory_.Release();
    released_ = true;
  }
  stream_->WaitReadable([self = shared_from_this()](beast::error_code ec) { self->onReadable(ec); });
}

// Reads what has arrived into the thread's buffer and feeds it to the
// session at once, so that the buffer is free again when this returns.
void Http2Session::onReadable(beast::error_code ec) {
  // A busy client gets a few reads per turn, then the loop serves others.
  constexpr int kReadsPerTurn = 8;
  static thread_local std::array<std::uint8_t, 16 * 1024> buf;
  for (int i = 0; i < kReadsPerTurn; ++i) {
    std::size_t n = 0;
    if (!ec) n = stream_->ReadNow(asio::buffer(buf), ec);
    if (ec == asio::error::would_block) {
      doRead();
      return;
    }
    if (!onRead(ec, buf.data(), n)) return;
  }
  asio::post(stream_->Executor(), [self = shared_from_this()] { self->onReadable({}); });
}

// Feeds the bytes to the session and sends whatever it answers; false when
// reading ends.
bool Http2Session::onRead(beast::error_code ec, const std::uint8_t* data, std::size_t n) {
  lastActive_ = Clock::now();
  if (closed_) {
    // Reading away after the GOAWAY, until the client hangs up.
    if (!ec) return true;
    closeTimer_.reset();
    stream_->Close();
    return false;
  }
  if (ec) {
    closeNow();
    return false;
  }
  const auto rv = nghttp2_session_mem_recv(session_, data, n);
  if (rv < 0) {
    // A bad preface or a flood: say why if we still can, then hang up.
    if (rv == NGHTTP2_ERR_BAD_CLIENT_MAGIC)
      closing_ = true;
    else if (rv == NGHTTP2_ERR_FLOODED)
      nghttp2_session_terminate_session(session_, NGHTTP2_ENHANCE_YOUR_CALM);
    else
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
  }
  flush();
  return !closed_ && !closing_ && nghttp2_session_want_read(session_) != 0;
}

// Flushes once the handler that writes has suspended or finished, so that
// what it writes meanwhile (the rest of its buffer, other streams' answers)
// leaves in the same write.
void Http2Session::flushSoon() {
  if (flushPosted_ || writing_ || closed_) return;  // onWrite flushes anyway
  flushPosted_ = true;
  asio::post(stream_->Executor(), [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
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
    // Only a connection that is answering keeps its write buffer.
    // (Swapped out: assigning an empty string would keep the capacity.)
    if (streams_.empty() || writeBuf_.capacity() > kWriteBuffer)
      std::string().swap(writeBuf_);
    if (closing_ || (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)) {
      gracefulClose();
    }
    return;
  }
  writing_ = true;
  stream_->WriteAll(asio::buffer(writeBuf_),
                    [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onWrite(ec); });
}

void Http2Session::onWrite(beast::error_code ec) {
  writing_ = false;
  lastActive_ = Clock::now();
  if (ec) {
    closeNow();
    return;
  }
  flush();
}

// Tells the client to go away at once; the connection ends once that is sent.
void Http2Session::goAway() {
  if (closed_) return;
  nghttp2_session_terminate_session(session_, NGHTTP2_NO_ERROR);
  timer(closeTimer_).expires_after(state_->linger);
  closeTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->closeNow();
  });
  flush();
}

// GOAWAY naming the last stream taken: those in flight finish, no new ones
// start, and the connection ends when the last has.
void Http2Session::goAwayGracefully() {
  if (closed_ || shuttingDown_) return;
  shuttingDown_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session_),
                        NGHTTP2_NO_ERROR, nullptr, 0);
  flush();
  if (streams_.empty()) goAway();
}

// Ends the connection after the last frame is out: the sending side is shut
// and what the client still sends is read away for a moment, so that the
// GOAWAY is not lost to a reset.
void Http2Session::gracefulClose() {
  if (closed_ || writing_) return;
  closed_ = true;
  failStreams();
  stream_->ShutdownSend();
  timer(closeTimer_).expires_after(state_->linger);
  closeTimer_->async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->stream_->Close();
  });
}

void Http2Session::closeNow() {
  closed_ = true;
  failStreams();
  closeTimer_.reset();
  stream_->Close();
}

void Http2Session::closeStream(const std::shared_ptr<StreamState>& st) {
  streams_.erase(st->id);
  --openStreams_;
  headerBytesHeld_ -= std::min(headerBytesHeld_, st->headerBytes);
  st->Cancel();
  st->in.Close();
  st->out.Close();
  if (st->timer) st->timer->cancel();
  if (shuttingDown_ && streams_.empty()) goAway();
}

// Wakes every handler still waiting on this connection; their reads fail and
// their writes return false.
void Http2Session::failStreams() {
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, st] : streams) {
    st->Cancel();
    st->in.Close();
    st->out.Close();
    if (st->timer) st->timer->cancel();
  }
  openStreams_ = 0;
  waiting_.clear();
  idleTimer_.cancel();
  settingsTimer_.reset();
}

// A connection without open streams goes away after the idle time-out (the
// read time-out when no idle time-out is set).
void Http2Session::armIdleTimer() {
  const auto& cfg = state_->config;
  const auto wait = cfg.IdleTimeout.count() > 0 ? cfg.IdleTimeout : cfg.ReadTimeout;
  if (wait.count() <= 0 || closed_) return;
  idleTimer_.expires_after(wait);
  idleTimer_.async_wait(asio::bind_allocator(ExactAllocator<void>(), [self = shared_from_this()](beast::error_code ec) {
    if (ec || self->closed_ || !self->streams_.empty()) return;
    self->goAway();
  }));
}

// A stream gets the read time-out for its body and the write time-out for its
// answer, both counted from the end of its header block.
void Http2Session::armStreamTimer(const std::shared_ptr<StreamState>& st) {
  std::optional<Clock::time_point> at = st->writeDeadline;
  if (!st->endedIn && st->readDeadline && (!at || *st->readDeadline < *at)) at = st->readDeadline;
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
  const auto now = Clock::now();
  const bool late = (st->writeDeadline && now >= *st->writeDeadline) ||
                    (!st->endedIn && st->readDeadline && now >= *st->readDeadline);
  if (!late) {
    armStreamTimer(st);
    return;
  }
  // The handler is released at once, even when the reset cannot go out yet.
  st->Cancel();
  st->in.Close();
  st->out.Close();
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL);
  flush();
}

// A complete header block: the stream is answered here when its head is
// refused, or queued for a handler.
void Http2Session::dispatch(const std::shared_ptr<StreamState>& st) {
  if (st->dispatched) return;
  st->dispatched = true;
  if (st->headersTooLarge) {
    answerDirectly(st, 431, "431 Request Header Fields Too Large");
    return;
  }
  // Several cookie fields are one Cookie header to everything above the wire.
  if (!st->cookies.empty()) {
    std::string joined;
    for (const auto& c : st->cookies) {
      if (!joined.empty()) joined += "; ";
      joined += c;
    }
    st->head.header.Set("Cookie", std::move(joined));
    st->cookies.clear();
  }
  waiting_.push_back(st);
  runNext();
}

void Http2Session::runNext() {
  while (running_ < kRunningPerConnection && !waiting_.empty() && !closed_) {
    auto st = std::move(waiting_.front());
    waiting_.pop_front();
    if (!find(st->id)) continue;  // reset while it waited
    run(st);
  }
}

void Http2Session::run(const std::shared_ptr<StreamState>& st) {
  auto req = std::make_shared<Request>();
  auto setUp = SetUpRequest(std::move(st->head), *req);
  if (!setUp) {
    answerDirectly(st, setUp.error().status, setUp.error().text);
    return;
  }
  req->RemoteAddr = remoteAddr_;
  req->Tls = true;
  st->expectContinue = setUp->expectContinue;
  const auto d = RequestDeadlines(state_->config.ReadTimeout, state_->config.WriteTimeout, Clock::now());
  st->readDeadline = d.read;
  st->writeDeadline = d.write;
  if (st->readDeadline || st->writeDeadline) {
    st->timer = std::make_unique<asio::steady_timer>(stream_->Executor());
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
  if (!st->endedIn) req->Body = std::make_shared<BodyReader>(shared_from_this(), st);
  st->handled = true;
  ++running_;
  Spawn(stream_->Executor(), [self = shared_from_this(), st, req](asio::yield_context yield) mutable {
    self->serve(st, *req, yield);
    req.reset();
    --self->running_;
    self->runNext();
  });
}

// Answers a request the handler never sees (a refused head).
void Http2Session::answerDirectly(const std::shared_ptr<StreamState>& st, int status, const std::string& text) {
  const Header h = OwnAnswerHeader(state_->config, text.size());
  st->out.Put(text);
  st->out.End();
  submitResponse(st, status, h, true);
  flush();
}

void Http2Session::submitResponse(const std::shared_ptr<StreamState>& st, int status, const Header& h,
                                  bool hasBody) {
  if (st->answered) return;
  st->answered = true;
  std::vector<std::string> names;
  std::vector<std::string> values;
  names.reserve(h.Fields().size() + 1);
  values.reserve(h.Fields().size() + 1);
  names.emplace_back(":status");
  values.push_back(std::to_string(status));
  for (const auto& [k, v] : h.Fields()) {
    if (!text::IsToken(k)) continue;
    auto name = lowerCase(k);
    if (connectionSpecific(name)) continue;
    names.push_back(std::move(name));
    values.push_back(text::SanitizeHeaderValue(v));
  }
  std::vector<nghttp2_nv> nva(names.size());
  for (std::size_t i = 0; i < names.size(); ++i) {
    nva[i] = {reinterpret_cast<std::uint8_t*>(names[i].data()), reinterpret_cast<std::uint8_t*>(values[i].data()),
              names[i].size(), values[i].size(), NGHTTP2_NV_FLAG_NONE};
  }
  nghttp2_data_provider prd{};
  prd.read_callback = Callbacks::readAnswer;
  nghttp2_submit_response(session_, st->id, nva.data(), nva.size(), hasBody ? &prd : nullptr);
}

std::expected<std::size_t, std::string> Http2Session::ReadBody(const std::shared_ptr<StreamState>& st, char* dst,
                                                               std::size_t n) {
  RequestScope* scope = CurrentScope();
  if (scope == nullptr || scope->yield == nullptr) return std::unexpected(std::string("http2: invalid Read"));
  if (st->expectContinue && !st->sentContinue && !st->in.Ended() && st->in.Buffered() == 0 && !closed_ &&
      find(st->id)) {
    // The client waits for a go-ahead before it sends the body.
    st->sentContinue = true;
    const nghttp2_nv nv{reinterpret_cast<std::uint8_t*>(const_cast<char*>(":status")),
                        reinterpret_cast<std::uint8_t*>(const_cast<char*>("100")), 7, 3, NGHTTP2_NV_FLAG_NONE};
    nghttp2_submit_headers(session_, NGHTTP2_FLAG_NONE, st->id, nullptr, &nv, 1, nullptr);
    flush();
  }
  auto got = st->in.Read(dst, n, *scope->yield);
  SetCurrentScope(scope);
  if (!got) return std::unexpected(std::string("http2: stream closed"));
  // Only now may the client send more on this stream.
  if (*got > 0 && !closed_ && find(st->id)) {
    nghttp2_session_consume_stream(session_, st->id, *got);
    flush();
  }
  return *got;
}

void Http2Session::SubmitHeaders(const std::shared_ptr<StreamState>& st, int status, const Header& h, bool hasBody) {
  if (closed_ || !find(st->id)) return;
  submitResponse(st, status, h, hasBody);
  // The header block of an answer with a body leaves with its first bytes.
  if (!hasBody) flush();
}

bool Http2Session::PushData(const std::shared_ptr<StreamState>& st, std::string_view data, bool end, bool shortBody) {
  RequestScope* scope = CurrentScope();
  do {
    if (!st->out.WaitRoom(*scope->yield)) {
      SetCurrentScope(scope);
      return false;
    }
    SetCurrentScope(scope);
    data.remove_prefix(st->out.Put(data));
    if (data.empty() && end) {
      st->outShort = shortBody;
      st->out.End();
    }
    if (!closed_ && find(st->id)) {
      nghttp2_session_resume_data(session_, st->id);
      flushSoon();
    }
  } while (!data.empty());
  return true;
}

bool Http2Session::LendData(const std::shared_ptr<StreamState>& st, std::string_view data) {
  RequestScope* scope = CurrentScope();
  st->out.Lend(data);
  if (!closed_ && find(st->id)) {
    nghttp2_session_resume_data(session_, st->id);
    flushSoon();
  }
  const bool ok = st->out.WaitRoom(*scope->yield);
  SetCurrentScope(scope);
  return ok;
}

void Http2Session::Reset(const std::shared_ptr<StreamState>& st, std::uint32_t code) {
  st->Cancel();
  st->in.Close();
  st->out.Close();
  if (closed_ || !find(st->id)) return;
  nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, st->id, code);
  flush();
}

namespace {

// The answer of one HTTP/2 stream, with the HTTP/1.1 writer's rules: small
// answers go out whole with a Content-Length, longer ones stream through the
// stream's bounded pipe, each write suspending while it is full.
class Http2Writer final : public AnswerWriter {
 public:
  Http2Writer(Http2Session& s, std::shared_ptr<StreamState> st, bool head)
      : AnswerWriter(head), s_(s), st_(std::move(st)) {}

  // A write of a whole buffer or more, with nothing buffered before it, is
  // lent to the stream's pipe as it stands: the answer buffer and the pipe
  // would only copy it.
  bool Write(std::string_view data) override {
    if (data.size() < kResponseBuffer || !buf_.empty() || !headerSent_ || failed_ || head_ ||
        !BodyAllowedForStatus(status_))
      return AnswerWriter::Write(data);
    if (declared_ >= 0) data = data.substr(0, static_cast<std::size_t>(std::max<long long>(0, declared_ - written_)));
    written_ += static_cast<long long>(data.size());
    if (!data.empty() && !s_.LendData(st_, data)) failed_ = true;
    return !failed_;
  }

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
    // With nothing buffered this sends the header block alone. A full
    // buffer is lent rather than copied.
    if (!(buf_.size() >= kResponseBuffer ? s_.LendData(st_, buf_) : s_.PushData(st_, buf_, false))) failed_ = true;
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

// Runs in the stream's coroutine.
void Http2Session::serve(const std::shared_ptr<StreamState>& st, Request& req, asio::yield_context& yield) {
  RequestScope scope{&yield, &state_->runtime->Lane(), st->cancelled, laneJobs_, kLaneJobsPerConnection,
                     st->abandon};
  ScopeGuard guard(&scope);
  Http2Writer w(*this, st, req.Method == "HEAD");
  if (RunHandler(state_->config.Handler, w, req)) {
    Reset(st, NGHTTP2_INTERNAL_ERROR);
    return;
  }
  w.Finish();
}

// HTTP/2 is offered through ALPN.
bool Http2Available() { return true; }

namespace {

// TLS on a socket. Time-outs are kept by the session, per stream and for the
// idle connection; the socket's own deadline would also cut the read that is
// always pending.
class TlsTransport final : public Transport {
 public:
  explicit TlsTransport(std::unique_ptr<TlsStream> s) : s_(std::move(s)) { beast::get_lowest_layer(*s_).expires_never(); }
  asio::any_io_executor Executor() override { return s_->get_executor(); }
  void WaitReadable(Ready done) override { s_->async_wait_readable(std::move(done)); }
  std::size_t ReadNow(asio::mutable_buffer into, beast::error_code& ec) override { return s_->read_now(into, ec); }
  void WriteAll(asio::const_buffer from, Done done) override { asio::async_write(*s_, from, std::move(done)); }
  void ShutdownSend() override {
    beast::error_code ignored;
    beast::get_lowest_layer(*s_).socket().shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
  }
  void Close() override {
    beast::error_code ignored;
    beast::get_lowest_layer(*s_).socket().close(ignored);
  }

 private:
  std::unique_ptr<TlsStream> s_;
};

}  // namespace

void ServeHttp2(std::shared_ptr<ServerState> state, std::unique_ptr<Transport> transport, std::string remoteAddr,
                std::shared_ptr<Tracked> tracked) {
  auto session = std::make_shared<Http2Session>(std::move(state), std::move(transport), std::move(remoteAddr),
                                                std::move(tracked));
  session->Start();
}

void ServeHttp2(std::shared_ptr<ServerState> state, std::unique_ptr<TlsStream> stream, std::string remoteAddr,
                std::shared_ptr<Tracked> tracked) {
  ServeHttp2(std::move(state), std::make_unique<TlsTransport>(std::move(stream)), std::move(remoteAddr),
             std::move(tracked));
}

}  // namespace tessera::platform::http::detail
