#include "platform/http/server.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/http/date.hpp"
#include "platform/http/h1_parser.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/pool.hpp"
#include "platform/http/server_internal.hpp"
#include "platform/http/sniff.hpp"

namespace tessera::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace detail {

void ServerState::Track(const std::shared_ptr<Connection>& c) {
  std::lock_guard lock(connectionsMu);
  std::erase_if(connections, [](const auto& w) { return w.expired(); });
  connections.push_back(c);
}

void ServerState::StopAll() {
  std::vector<std::shared_ptr<Connection>> live;
  {
    std::lock_guard lock(connectionsMu);
    for (auto& w : connections) {
      if (auto c = w.lock()) live.push_back(std::move(c));
    }
  }
  for (auto& c : live) c->Stop();
}

void ServerState::WaitClosed(std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    {
      std::lock_guard lock(connectionsMu);
      std::erase_if(connections, [](const auto& w) { return w.expired(); });
      if (connections.empty()) return;
    }
    if (std::chrono::steady_clock::now() >= end) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void LogServerError(std::string_view msg) {
  static std::mutex mu;
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  char prefix[32];
  std::strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = prefix;
  line.append(msg);
  if (line.back() != '\n') line += '\n';
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

std::string FormatRemoteAddr(const tcp::endpoint& ep) {
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    addr = asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6());
  }
  if (addr.is_v6()) return "[" + addr.to_string() + "]:" + std::to_string(ep.port());
  return addr.to_string() + ":" + std::to_string(ep.port());
}

bool ValidHostHeader(std::string_view host) {
  for (unsigned char c : host) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    std::strchr("!$&'()*+,-.:;=[]_~%", c) != nullptr;
    if (!ok || c == '\0') return false;
  }
  return true;
}

bool RunHandler(const Handler& handler, ResponseWriter& w, Request& r) {
  try {
    handler(w, r);
    return false;
  } catch (const std::exception& e) {
    LogServerError("http: panic serving " + r.RemoteAddr + ": " + e.what());
  } catch (...) {
    LogServerError("http: panic serving " + r.RemoteAddr + ": unknown error");
  }
  return true;
}

void AnswerWriter::WriteHeader(int code) {
  if (wroteHeader_) return;
  if (code < 100 || code > 999) code = 500;
  wroteHeader_ = true;
  status_ = code;
  sent_ = header_;  // later changes to Header() do not reach the wire
  if (auto cl = sent_.Get("Content-Length"); !cl.empty()) {
    try {
      declared_ = std::stoll(cl);
      if (declared_ < 0) throw std::out_of_range("negative");
    } catch (...) {
      declared_ = -1;
      sent_.Del("Content-Length");
    }
  }
}

bool AnswerWriter::Write(std::string_view data) {
  if (!wroteHeader_) WriteHeader(200);
  if (failed_) return false;
  if (!BodyAllowedForStatus(status_)) return true;
  if (head_) {
    // The body is not sent, but its start still decides the sniffed type.
    if (headStart_.size() < 512) headStart_.append(data.substr(0, 512 - headStart_.size()));
    headBytes_ += data.size();
    return true;
  }
  if (declared_ >= 0) {
    const auto room = static_cast<std::size_t>(std::max<long long>(0, declared_ - written_));
    if (data.size() > room) data = data.substr(0, room);
  }
  written_ += static_cast<long long>(data.size());
  buf_.append(data);
  if (buf_.size() >= kResponseBuffer) return FlushBuffer();
  return true;
}

void AnswerWriter::Flush() {
  if (!wroteHeader_) WriteHeader(200);
  FlushBuffer();
}

void AnswerWriter::PrepareHeader(bool final) {
  PrepareResponseHeader(sent_, status_, head_ ? headStart_ : buf_);
  if (!BodyAllowedForStatus(status_)) {
    sent_.Del("Content-Length");
    sent_.Del("Transfer-Encoding");
  } else if (final && declared_ < 0 && !sent_.Has("Transfer-Encoding")) {
    if (!head_) {
      sent_.Set("Content-Length", std::to_string(buf_.size()));
    } else if (headBytes_ > 0 && headBytes_ <= kResponseBuffer) {
      sent_.Set("Content-Length", std::to_string(headBytes_));
    }
  }
}

bool AnswerWriter::ShortBody() const {
  return !head_ && BodyAllowedForStatus(status_) && declared_ >= 0 && written_ < declared_;
}

Header OwnAnswerHeader(const ServerConfig& config, std::size_t bodySize) {
  Header h = config.OwnAnswerHeaders;
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Length", std::to_string(bodySize));
  h.Set("Date", FormatHttpDate(std::chrono::system_clock::now()));
  return h;
}

void PrepareResponseHeader(Header& h, int status, std::string_view firstBytes) {
  if (BodyAllowedForStatus(status) && !h.Has("Content-Type") && !h.Has("Transfer-Encoding") &&
      !firstBytes.empty()) {
    h.Set("Content-Type", DetectContentType(firstBytes));
  }
  if (!h.Has("Date")) h.Set("Date", FormatHttpDate(std::chrono::system_clock::now()));
}

}  // namespace detail

namespace {

using detail::LogServerError;
using detail::ServerState;
using Clock = std::chrono::steady_clock;

using detail::kResponseBuffer;
constexpr std::size_t kMaxDrain = 256 * 1024;

std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// Header values may not break the header block: CR and LF become blanks.
std::string sanitizeValue(std::string v) {
  for (char& c : v) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return v;
}

bool validFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

void setDeadline(beast::tcp_stream& s, std::chrono::seconds timeout) {
  if (timeout.count() > 0)
    s.expires_after(timeout);
  else
    s.expires_never();
}

void setDeadlineAt(beast::tcp_stream& s, std::optional<Clock::time_point> at) {
  if (at)
    s.expires_at(*at);
  else
    s.expires_never();
}

// ---------------------------------------------------------------------------
// HTTP/1.1 connection, over a plain or a TLS stream.

template <class Stream>
class Http1Session : public detail::Connection, public std::enable_shared_from_this<Http1Session<Stream>> {
 public:
  Http1Session(std::shared_ptr<ServerState> state, std::unique_ptr<Stream> stream, std::string remoteAddr,
               beast::flat_buffer buffer)
      : state_(std::move(state)),
        stream_(std::move(stream)),
        remoteAddr_(std::move(remoteAddr)),
        buffer_(std::move(buffer)) {}

  void Start() { doReadHeader(); }

  void Stop() override {
    asio::post(stream_->get_executor(), [self = this->shared_from_this()] { self->hardClose(); });
  }

  // --- called from the handler thread; each blocks until the strand is done.

  std::expected<std::size_t, std::string> ReadBody(char* dst, std::size_t n) {
    std::promise<std::expected<std::size_t, std::string>> done;
    auto fut = done.get_future();
    asio::post(stream_->get_executor(),
               [self = this->shared_from_this(), dst, n, &done] { self->doReadBody(dst, n, done); });
    return fut.get();
  }

  bool WriteRaw(std::string data) {
    std::promise<bool> done;
    auto fut = done.get_future();
    asio::post(stream_->get_executor(), [self = this->shared_from_this(), &data, &done] {
      if (self->closed_) {
        done.set_value(false);
        return;
      }
      setDeadlineAt(beast::get_lowest_layer(*self->stream_), self->writeDeadline_);
      asio::async_write(*self->stream_, asio::buffer(data),
                        [&done](beast::error_code ec, std::size_t) { done.set_value(!ec); });
    });
    return fut.get();
  }

  const std::string& RemoteAddr() const { return remoteAddr_; }
  bool ExpectsContinue() const { return expectContinue_; }
  bool KeepAlive() const { return keepAlive_; }
  bool Http10() const { return http10_; }

 private:
  using Parser = detail::RequestParser;

  // Waits for the next request's header.
  void doReadHeader() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(std::min(state_->config.MaxHeaderBytes, limits::kHeadBytes)));
    const auto& cfg = state_->config;
    const auto wait = (requests_ > 0 && cfg.IdleTimeout.count() > 0) ? cfg.IdleTimeout : cfg.ReadTimeout;
    setDeadline(beast::get_lowest_layer(*stream_), wait);
    readDeadline_.reset();
    if (cfg.ReadTimeout.count() > 0) readDeadline_ = Clock::now() + wait;
    bhttp::async_read_header(
        *stream_, buffer_, *parser_,
        beast::bind_front_handler(&Http1Session::onReadHeader, this->shared_from_this()));
  }

  // Turns the parsed header into a Request and hands it to the handler pool.
  void onReadHeader(beast::error_code ec, std::size_t) {
    if (ec) {
      using detail::HeadError;
      const auto why = parser_->headError;
      if (why == HeadError::TargetTooLong || (ec == bhttp::error::header_limit && !requestLineSeen())) {
        sendErrorAndClose(414, "414 URI Too Long");
      } else if (ec == bhttp::error::header_limit) {
        sendErrorAndClose(431, "431 Request Header Fields Too Large");
      } else if (why == HeadError::UnknownTransferCoding) {
        sendErrorAndClose(501, "501 Not Implemented: unsupported transfer coding");
      } else if (why == HeadError::BadTransferCoding) {
        sendErrorAndClose(400, "400 Bad Request: malformed transfer coding");
      } else if (ec != bhttp::error::end_of_stream && ec != beast::error::timeout && ec != asio::error::eof &&
                 ec != asio::error::connection_reset && ec != asio::ssl::error::stream_truncated &&
                 ec != asio::error::operation_aborted && buffer_.size() > 0) {
        sendErrorAndClose(400, "400 Bad Request");
      } else {
        hardClose();
      }
      return;
    }
    ++requests_;
    auto& msg = *parser_;
    http10_ = msg.version < 11;
    keepAlive_ = msg.keep_alive() && !state_->stopping;

    auto req = std::make_shared<Request>();
    req->Method = std::move(msg.method);
    req->RequestURI = std::move(msg.target);
    req->Proto = http10_ ? "HTTP/1.0" : "HTTP/1.1";
    req->RemoteAddr = remoteAddr_;
    req->Tls = state_->tls != nullptr;
    const int hosts = msg.hosts;
    req->Header = std::move(msg.header);
    req->Host = req->Header.Get("Host");
    auto url = ParseRequestURI(req->RequestURI);
    if (!url) {
      sendErrorAndClose(400, "400 Bad Request");
      return;
    }
    req->Url = std::move(*url);
    if (!req->Url.Host.empty()) req->Host = req->Url.Host;
    req->Url.Host.clear();
    req->Url.Scheme.clear();
    if ((!http10_ && hosts == 0) || hosts > 1) {
      sendErrorAndClose(400, hosts == 0 ? "400 Bad Request: missing required Host header"
                                        : "400 Bad Request: too many Host headers");
      return;
    }
    if (!detail::ValidHostHeader(req->Host)) {
      sendErrorAndClose(400, "400 Bad Request: malformed Host header");
      return;
    }
    expectContinue_ = beast::iequals(req->Header.Get("Expect"), "100-continue") && !http10_;
    sentContinue_ = false;
    writeDeadline_.reset();
    if (state_->config.WriteTimeout.count() > 0) writeDeadline_ = Clock::now() + state_->config.WriteTimeout;

    req->Body = std::make_shared<BodyReader>(this->shared_from_this());
    RunOnHandlerPool([self = this->shared_from_this(), req] { self->serve(*req); });
  }

  class BodyReader final : public Body {
   public:
    explicit BodyReader(std::shared_ptr<Http1Session> s) : s_(std::move(s)) {}
    std::expected<std::size_t, std::string> Read(char* dst, std::size_t n) override {
      if (n == 0) return 0;
      return s_->ReadBody(dst, n);
    }

   private:
    std::shared_ptr<Http1Session> s_;
  };

  void doReadBody(char* dst, std::size_t n, std::promise<std::expected<std::size_t, std::string>>& done) {
    if (closed_) {
      done.set_value(std::unexpected(std::string("http: connection closed")));
      return;
    }
    if (parser_->is_done()) {
      done.set_value(0);
      return;
    }
    if (expectContinue_ && !sentContinue_) {
      sentContinue_ = true;
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      asio::async_write(*stream_, asio::buffer(kContinue),
                        [self = this->shared_from_this(), dst, n, &done](beast::error_code ec, std::size_t) {
                          if (ec) {
                            done.set_value(std::unexpected(ec.message()));
                            return;
                          }
                          self->doReadBody(dst, n, done);
                        });
      return;
    }
    parser_->SetBody(dst, n);
    setDeadlineAt(beast::get_lowest_layer(*stream_), readDeadline_);
    bhttp::async_read_some(
        *stream_, buffer_, *parser_,
        [self = this->shared_from_this(), dst, n, &done](beast::error_code ec, std::size_t) {
          if (ec == bhttp::error::need_buffer) ec = {};
          const std::size_t got = n - self->parser_->Room();
          if (ec) {
            self->bodyFailed_ = true;
            if (ec == bhttp::error::partial_message || ec == asio::error::eof ||
                ec == bhttp::error::end_of_stream || ec == asio::ssl::error::stream_truncated)
              done.set_value(std::unexpected(std::string("unexpected EOF")));
            else
              done.set_value(std::unexpected(ec.message()));
            return;
          }
          if (got == 0 && !self->parser_->is_done()) {
            self->doReadBody(dst, n, done);
            return;
          }
          done.set_value(got);
        });
  }

  class Writer;

  // Runs on the handler pool.
  void serve(Request& req) {
    Writer w(*this, req.Method == "HEAD");
    const bool abandoned = detail::RunHandler(state_->config.Handler, w, req);
    if (abandoned) {
      Stop();
      return;
    }
    const bool ok = w.Finish();
    asio::post(stream_->get_executor(), [self = this->shared_from_this(), ok, close = w.CloseAfter()] {
      self->afterResponse(ok, close);
    });
  }

  // Decides between the next request and closing the connection.
  void afterResponse(bool ok, bool closeAfter) {
    if (!ok || closeAfter || !keepAlive_ || bodyFailed_ || state_->stopping) {
      gracefulClose();
      return;
    }
    drainBody(0);
  }

  // Skips what the handler left of the body, within a bound.
  void drainBody(std::size_t drained) {
    if (parser_->is_done()) {
      doReadHeader();
      return;
    }
    if (drained > kMaxDrain) {
      gracefulClose();
      return;
    }
    parser_->SetBody(drain_, sizeof drain_);
    setDeadlineAt(beast::get_lowest_layer(*stream_), readDeadline_);
    bhttp::async_read_some(
        *stream_, buffer_, *parser_,
        [self = this->shared_from_this(), drained](beast::error_code ec, std::size_t) {
          if (ec == bhttp::error::need_buffer) ec = {};
          if (ec) {
            self->hardClose();
            return;
          }
          self->drainBody(drained + sizeof self->drain_ - self->parser_->Room());
        });
  }

  // The head so far ends its request line: what overflowed is a field.
  bool requestLineSeen() const {
    const auto* p = static_cast<const char*>(buffer_.data().data());
    return std::memchr(p, '\n', buffer_.size()) != nullptr;
  }

  void sendErrorAndClose(int code, const std::string& text) {
    std::string out = "HTTP/1.1 " + std::to_string(code) + " " + std::string(StatusText(code)) + "\r\n";
    const Header own = detail::OwnAnswerHeader(state_->config, text.size());
    for (const auto& [k, v] : own.Fields()) {
      if (!validFieldName(k)) continue;
      out += k + ": " + sanitizeValue(v) + "\r\n";
    }
    out += "Connection: close\r\n\r\n";
    out += text;
    auto msg = std::make_shared<std::string>(std::move(out));
    setDeadline(beast::get_lowest_layer(*stream_), std::chrono::seconds(5));
    asio::async_write(
        *stream_, asio::buffer(*msg),
        [self = this->shared_from_this(), msg](beast::error_code, std::size_t) { self->gracefulClose(); });
  }

  void gracefulClose() {
    if (closed_) return;
    if constexpr (std::is_same_v<Stream, detail::TlsStream>) {
      setDeadline(beast::get_lowest_layer(*stream_), std::chrono::seconds(2));
      closed_ = true;
      stream_->async_shutdown([self = this->shared_from_this()](beast::error_code) {
        beast::error_code ignored;
        beast::get_lowest_layer(*self->stream_).socket().close(ignored);
      });
    } else {
      beast::error_code ignored;
      beast::get_lowest_layer(*stream_).socket().shutdown(tcp::socket::shutdown_send, ignored);
      hardClose();
    }
  }

  void hardClose() {
    closed_ = true;
    beast::error_code ignored;
    beast::get_lowest_layer(*stream_).socket().close(ignored);
  }

  std::shared_ptr<ServerState> state_;
  std::unique_ptr<Stream> stream_;
  std::string remoteAddr_;
  beast::flat_buffer buffer_;
  std::optional<Parser> parser_;
  std::optional<Clock::time_point> readDeadline_;
  std::optional<Clock::time_point> writeDeadline_;
  char drain_[8192];
  unsigned requests_ = 0;
  bool keepAlive_ = true;
  bool http10_ = false;
  bool expectContinue_ = false;
  bool sentContinue_ = false;
  bool bodyFailed_ = false;
  bool closed_ = false;
};

// The answer of one HTTP/1.1 request. Small answers are sent whole with a
// Content-Length; longer ones go out in chunks as the buffer fills, each write
// waiting for the socket (back-pressure).
template <class Stream>
class Http1Session<Stream>::Writer final : public detail::AnswerWriter {
 public:
  Writer(Http1Session& s, bool head) : AnswerWriter(head), s_(s) {}

  // Completes the answer once the handler has returned.
  bool Finish() {
    if (!wroteHeader_) WriteHeader(200);
    if (failed_) return false;
    if (!headerSent_) {
      std::string out = headerBlock(true);
      out += buf_;
      buf_.clear();
      if (!s_.WriteRaw(std::move(out))) return false;
    } else if (chunked_) {
      std::string out = chunk(buf_);
      buf_.clear();
      out += "0\r\n\r\n";
      if (!s_.WriteRaw(std::move(out))) return false;
    } else if (!buf_.empty()) {
      if (!s_.WriteRaw(std::exchange(buf_, {}))) return false;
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
    if (!headerSent_) out = headerBlock(false);
    if (chunked_) out += chunk(buf_);
    else out += buf_;
    buf_.clear();
    if (out.empty()) return true;
    if (!s_.WriteRaw(std::move(out))) failed_ = true;
    return !failed_;
  }

  std::string headerBlock(bool final) {
    headerSent_ = true;
    PrepareHeader(final);
    auto& h = sent_;
    const bool streamed = !final && !head_ && declared_ < 0 && detail::BodyAllowedForStatus(status_) &&
                          !h.Has("Transfer-Encoding");
    if (streamed) {
      if (s_.Http10()) {
        close_ = true;  // HTTP/1.0 has no chunks: the end of the body is the end of the connection
      } else {
        chunked_ = true;
        h.Set("Transfer-Encoding", "chunked");
      }
    }
    if (h.Get("Connection") == "close") close_ = true;
    if (!s_.KeepAlive() || close_) {
      h.Set("Connection", "close");
      close_ = true;
    } else if (s_.Http10()) {
      h.Set("Connection", "keep-alive");
    }
    std::string out = "HTTP/1.1 " + std::to_string(status_) + " " + std::string(StatusText(status_)) + "\r\n";
    for (const auto& [k, v] : h.Fields()) {
      if (!validFieldName(k)) continue;
      out += k;
      out += ": ";
      out += sanitizeValue(v);
      out += "\r\n";
    }
    out += "\r\n";
    return out;
  }

  Http1Session& s_;
  bool chunked_ = false;
  bool close_ = false;
};

// ---------------------------------------------------------------------------
// TLS: the ClientHello is read first so that the certificate can be chosen by
// its server name on the handler pool, without holding an I/O thread.

}  // namespace

std::optional<std::string> detail::ServerNameOf(const unsigned char* p, std::size_t n, bool& malformed) {
  malformed = false;
  if (n < 5) return std::nullopt;
  if (p[0] != 22) {
    malformed = true;
    return std::string();
  }
  const std::size_t recordLen = (p[3] << 8) | p[4];
  if (n < 5 + recordLen) return std::nullopt;

  // Every length is checked against what is left before it is stepped over.
  std::size_t pos = 5;
  const std::size_t end = 5 + recordLen;
  auto left = [&] { return end - pos; };
  auto skip = [&](std::size_t k) {
    if (left() < k) return false;
    pos += k;
    return true;
  };
  auto u8 = [&](std::size_t& v) {
    if (left() < 1) return false;
    v = p[pos++];
    return true;
  };
  auto u16 = [&](std::size_t& v) {
    if (left() < 2) return false;
    v = (p[pos] << 8) | p[pos + 1];
    pos += 2;
    return true;
  };
  std::size_t len = 0;
  if (left() < 4 || p[pos] != 1) return std::string();  // not a ClientHello
  if (!skip(4) || !skip(34)) return std::string();      // handshake header, version and random
  if (!u8(len) || !skip(len)) return std::string();     // session id
  if (!u16(len) || !skip(len)) return std::string();    // cipher suites
  if (!u8(len) || !skip(len)) return std::string();     // compression methods
  std::size_t extLen = 0;
  if (!u16(extLen)) return std::string();
  const std::size_t extEnd = pos + std::min(extLen, left());
  while (extEnd - pos >= 4) {
    std::size_t type = 0, size = 0;
    u16(type);
    u16(size);
    if (extEnd - pos < size) break;
    if (type == 0 && size >= 5 && p[pos + 2] == 0) {  // server_name list, entry of type host_name
      const std::size_t nameLen = (p[pos + 3] << 8) | p[pos + 4];
      if (5 + nameLen <= size) return std::string(reinterpret_cast<const char*>(p + pos + 5), nameLen);
    }
    pos += size;
  }
  return std::string();
}

namespace {

class TlsHandshake : public detail::Connection, public std::enable_shared_from_this<TlsHandshake> {
 public:
  TlsHandshake(std::shared_ptr<ServerState> state, tcp::socket socket)
      : state_(std::move(state)),
        executor_(socket.get_executor()),
        tcp_(std::make_unique<beast::tcp_stream>(std::move(socket))) {
    beast::error_code ec;
    auto ep = tcp_->socket().remote_endpoint(ec);
    remoteAddr_ = ec ? std::string() : detail::FormatRemoteAddr(ep);
  }

  void Stop() override {
    asio::post(executor_, [self = shared_from_this()] {
      beast::error_code ignored;
      if (self->stream_)
        beast::get_lowest_layer(*self->stream_).socket().close(ignored);
      else
        self->tcp_->socket().close(ignored);
    });
  }

  void Start() {
    const auto& cfg = state_->config;
    setDeadline(*tcp_, cfg.ReadTimeout.count() > 0 ? cfg.ReadTimeout : std::chrono::seconds(0));
    if (cfg.GetCertificate) {
      readHello();
    } else if (cfg.FixedCertificate) {
      auto cert = cfg.FixedCertificate();
      if (!cert) return fail("no certificate loaded");
      handshake(std::move(cert));
    } else {
      handshake(nullptr);
    }
  }

 private:
  // Reads until the first TLS record is complete.
  void readHello() {
    auto space = hello_.prepare(4096);
    tcp_->async_read_some(space, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->fail("EOF");
      self->hello_.commit(n);
      bool malformed = false;
      auto data = static_cast<const unsigned char*>(self->hello_.data().data());
      auto name = detail::ServerNameOf(data, self->hello_.size(), malformed);
      if (!name && self->hello_.size() < 5 + 16384 + 5) return self->readHello();
      if (malformed) return self->fail("first record does not look like a TLS handshake");
      self->chooseCertificate(name.value_or(""));
    });
  }

  void chooseCertificate(std::string name) {
    auto self = shared_from_this();
    RunOnHandlerPool([self, name = std::move(name)] {
      auto cert = self->state_->config.GetCertificate(name);
      asio::post(self->executor_, [self, cert = std::move(cert)]() mutable {
        if (!cert) return self->fail(cert.error());
        self->handshake(std::move(*cert));
      });
    });
  }

  void handshake(std::shared_ptr<const CertifiedKey> cert) {
    stream_ = std::make_unique<detail::TlsStream>(std::move(*tcp_), *state_->tls);
    if (cert) {
      SSL* ssl = stream_->native_handle();
      if (SSL_use_certificate(ssl, cert->Leaf.get()) != 1 || SSL_use_PrivateKey(ssl, cert->Key.get()) != 1) {
        return fail(opensslError());
      }
      for (const auto& c : cert->Chain) {
        if (SSL_add1_chain_cert(ssl, c.get()) != 1) return fail(opensslError());
      }
    }
    auto done = [self = shared_from_this()](beast::error_code ec, std::size_t used = 0) {
      if (ec) return self->fail(ec.message());
      self->hello_.consume(used);
      self->onHandshake();
    };
    if (hello_.size() > 0) {
      stream_->async_handshake(
          asio::ssl::stream_base::server, hello_.data(),
          [done](beast::error_code ec, auto... used) { done(ec, (std::size_t{0} + ... + used)); });
    } else {
      stream_->async_handshake(asio::ssl::stream_base::server, [done](beast::error_code ec) { done(ec, 0); });
    }
  }

  // ALPN decides the protocol of the connection.
  void onHandshake() {
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_->native_handle(), &proto, &len);
    const std::string_view alpn(reinterpret_cast<const char*>(proto), len);
    if (alpn == "h2" && detail::Http2Available()) {
      detail::ServeHttp2(state_, std::move(stream_), remoteAddr_);
      return;
    }
    auto session = std::make_shared<Http1Session<detail::TlsStream>>(state_, std::move(stream_), remoteAddr_,
                                                                     beast::flat_buffer());
    state_->Track(session);
    session->Start();
  }

  void fail(const std::string& why) {
    if (!state_->stopping) LogServerError("http: TLS handshake error from " + remoteAddr_ + ": " + why);
    beast::error_code ignored;
    if (stream_)
      beast::get_lowest_layer(*stream_).socket().close(ignored);
    else
      tcp_->socket().close(ignored);
  }

  std::shared_ptr<ServerState> state_;
  asio::any_io_executor executor_;  // the connection's strand; tcp_ moves into stream_
  std::unique_ptr<beast::tcp_stream> tcp_;
  std::unique_ptr<detail::TlsStream> stream_;
  beast::flat_buffer hello_;
  std::string remoteAddr_;
};

// Picks the first protocol of the server's list that the client offers.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* protos = static_cast<std::vector<std::string>*>(arg);
  for (const auto& want : *protos) {
    for (unsigned i = 0; i < inlen;) {
      const unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

std::string openError(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::string msg = std::strerror(errno);
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return "open " + path + ": " + msg;
  }
  std::fclose(f);
  return {};
}

}  // namespace

struct Server::Impl {
  std::shared_ptr<ServerState> state;
  std::unique_ptr<tcp::acceptor> acceptor;
  std::vector<std::string> alpn;
  std::promise<std::string> done;
  std::atomic<bool> finished{false};
  std::atomic<int> port{0};

  std::expected<void, std::string> listen() {
    auto& ioc = detail::IoContext();
    std::string host;
    std::string portText = state->config.Addr;
    if (auto colon = portText.rfind(':'); colon != std::string::npos) {
      host = portText.substr(0, colon);
      portText = portText.substr(colon + 1);
    }
    if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);
    const std::string where = "listen tcp " + state->config.Addr + ": ";
    unsigned short portNum = 0;
    try {
      portNum = static_cast<unsigned short>(std::stoi(portText.empty() ? "0" : portText));
    } catch (...) {
      return std::unexpected(where + "invalid port");
    }
    std::vector<tcp::endpoint> candidates;
    if (host.empty()) {
      candidates = {tcp::endpoint(tcp::v6(), portNum), tcp::endpoint(tcp::v4(), portNum)};
    } else {
      beast::error_code ec;
      auto addr = asio::ip::make_address(host, ec);
      if (ec) {
        tcp::resolver resolver(ioc);
        auto results = resolver.resolve(host, portText, ec);
        if (ec || results.empty()) return std::unexpected(where + "lookup " + host + ": no such host");
        for (const auto& r : results) candidates.push_back(r.endpoint());
      } else {
        candidates = {tcp::endpoint(addr, portNum)};
      }
    }
    std::string lastError;
    for (const auto& ep : candidates) {
      beast::error_code ec;
      auto acc = std::make_unique<tcp::acceptor>(ioc);
      acc->open(ep.protocol(), ec);
      if (ec) {
        lastError = "socket: " + ec.message();
        continue;
      }
      acc->set_option(asio::socket_base::reuse_address(true), ec);
      if (ep.protocol() == tcp::v6() && host.empty()) acc->set_option(asio::ip::v6_only(false), ec);
      acc->bind(ep, ec);
      if (ec) {
        lastError = "bind: " + ec.message();
        continue;
      }
      acc->listen(asio::socket_base::max_listen_connections, ec);
      if (ec) {
        lastError = "listen: " + ec.message();
        continue;
      }
      port = acc->local_endpoint().port();
      acceptor = std::move(acc);
      return {};
    }
    std::string msg = lastError;
    for (auto& c : msg) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return std::unexpected(where + msg);
  }

  void accept() {
    acceptor->async_accept(
        asio::make_strand(detail::IoContext()), [this](beast::error_code ec, tcp::socket socket) {
          if (state->stopping) return;
          if (ec) {
            if (ec == asio::error::operation_aborted) return;
            // Out of descriptors and the like: wait a little instead of spinning.
            auto timer =
                std::make_shared<asio::steady_timer>(acceptor->get_executor(), std::chrono::milliseconds(50));
            timer->async_wait([this, timer](beast::error_code) { accept(); });
            return;
          }
          socket.set_option(tcp::no_delay(true), ec);
          if (state->tls) {
            auto h = std::make_shared<TlsHandshake>(state, std::move(socket));
            state->Track(h);
            h->Start();
          } else {
            beast::error_code e2;
            auto ep = socket.remote_endpoint(e2);
            auto stream = std::make_unique<beast::tcp_stream>(std::move(socket));
            auto s = std::make_shared<Http1Session<beast::tcp_stream>>(
                state, std::move(stream), e2 ? std::string() : detail::FormatRemoteAddr(ep),
                beast::flat_buffer());
            state->Track(s);
            s->Start();
          }
          accept();
        });
  }

  std::expected<void, std::string> serve() {
    if (auto l = listen(); !l) return l;
    auto fut = done.get_future();
    asio::post(acceptor->get_executor(), [this] { accept(); });
    std::string err = fut.get();
    if (err.empty()) return {};
    return std::unexpected(err);
  }

  std::expected<void, std::string> setupTls() {
    auto ctx = std::make_shared<asio::ssl::context>(asio::ssl::context::tls_server);
    SSL_CTX* raw = ctx->native_handle();
    SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
    SSL_CTX_set_min_proto_version(
        raw, state->config.MinTlsVersion > 0 ? state->config.MinTlsVersion : TLS1_2_VERSION);
    SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
    for (const auto& p : state->config.NextProtos) {
      if (p == "h2" && !detail::Http2Available()) continue;
      alpn.push_back(p);
    }
    SSL_CTX_set_alpn_select_cb(raw, selectAlpn, &alpn);
    // TLS 1.2 keeps to AEAD suites with forward secrecy (TLS 1.3 has no others).
    SSL_CTX_set_cipher_list(raw,
                            "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                            "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                            "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
    if (!state->config.GetCertificate && !state->config.FixedCertificate) {
      for (const auto& f : {state->config.CertFile, state->config.KeyFile}) {
        if (auto e = openError(f); !e.empty()) return std::unexpected(e);
      }
      if (SSL_CTX_use_certificate_chain_file(raw, state->config.CertFile.c_str()) != 1)
        return std::unexpected("tls: " + state->config.CertFile + ": " + opensslError());
      if (SSL_CTX_use_PrivateKey_file(raw, state->config.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
        return std::unexpected("tls: " + state->config.KeyFile + ": " + opensslError());
      if (SSL_CTX_check_private_key(raw) != 1)
        return std::unexpected("tls: private key does not match public key");
    }
    state->tls = std::move(ctx);
    return {};
  }

  void finish(std::string err) {
    if (finished.exchange(true)) return;
    done.set_value(std::move(err));
  }
};

Server::Server(ServerConfig config) : impl_(std::make_unique<Impl>()) {
  impl_->state = std::make_shared<ServerState>();
  impl_->state->config = std::move(config);
}

Server::~Server() { Shutdown(); }

std::expected<void, std::string> Server::ListenAndServe() { return impl_->serve(); }

std::expected<void, std::string> Server::ListenAndServeTLS() {
  if (auto t = impl_->setupTls(); !t) return t;
  return impl_->serve();
}

void Server::Shutdown() {
  if (impl_->state->stopping.exchange(true)) return;
  if (impl_->acceptor) {
    std::promise<void> closed;
    auto fut = closed.get_future();
    asio::post(impl_->acceptor->get_executor(), [this, &closed] {
      beast::error_code ignored;
      impl_->acceptor->close(ignored);
      closed.set_value();
    });
    fut.wait();
  }
  impl_->state->StopAll();
  impl_->state->WaitClosed(std::chrono::seconds(2));
  impl_->finish({});
}

int Server::Port() const { return impl_->port; }

}  // namespace tessera::platform::http
