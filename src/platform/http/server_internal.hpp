#pragma once

// Pieces shared by the HTTP/1.1 and HTTP/2 connection code; not part of the
// platform's public face.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include "platform/http/server.hpp"

namespace tessera::platform::http::detail {

using TlsStream = boost::beast::ssl_stream<boost::beast::tcp_stream>;

// Something the server can tell to stop when it shuts down.
class Connection {
 public:
  virtual ~Connection() = default;
  virtual void Stop() = 0;
};

struct ServerState {
  ServerConfig config;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null for plain HTTP
  std::atomic<bool> stopping{false};

  std::mutex connectionsMu;
  std::vector<std::weak_ptr<Connection>> connections;
  void Track(const std::shared_ptr<Connection>& c);
  void StopAll();
  // Waits until every tracked connection has gone, at most limit.
  void WaitClosed(std::chrono::milliseconds limit);
};

// One line on standard error with the standard date prefix.
void LogServerError(std::string_view msg);

// "ip:port" with IPv6 in brackets; IPv4-mapped IPv6 shown as IPv4.
std::string FormatRemoteAddr(const boost::asio::ip::tcp::endpoint& ep);

// The server name of a ClientHello record, "" when there is none. Returns
// nullopt while the record is still incomplete.
std::optional<std::string> ServerNameOf(const unsigned char* p, std::size_t n, bool& malformed);

// True when the Host value has only characters a host (with port) can hold.
bool ValidHostHeader(std::string_view host);

// Runs the handler; an escaping exception is logged with the client address
// and reported as true (the request is abandoned).
bool RunHandler(const Handler& handler, ResponseWriter& w, Request& r);

// Status codes whose answers have no body.
inline bool BodyAllowedForStatus(int code) { return !((code >= 100 && code <= 199) || code == 204 || code == 304); }

// Fills in what every answer carries (Date, a sniffed Content-Type) before the
// header block is sent. firstBytes is the start of the body known so far.
void PrepareResponseHeader(Header& h, int status, std::string_view firstBytes);

// The header of an answer the server writes itself: the configured fields,
// plain text, nosniff, the length and the date.
Header OwnAnswerHeader(const ServerConfig& config, std::size_t bodySize);

// Bytes of an answer buffered before it is sent or streamed.
inline constexpr std::size_t kResponseBuffer = 32 * 1024;

// What an answer is on either protocol until its bytes meet the wire: the
// status and the header as they were at WriteHeader, a declared
// Content-Length honoured, HEAD bodies counted (their start kept for
// sniffing) but never sent, and a buffer handed to FlushBuffer when full.
class AnswerWriter : public ResponseWriter {
 public:
  explicit AnswerWriter(bool head) : head_(head) {}

  http::Header& Header() override { return header_; }
  [[nodiscard]] bool HeaderWritten() const override { return wroteHeader_; }
  void WriteHeader(int code) override;
  bool Write(std::string_view data) override;
  void Flush() override;

 protected:
  // Sends what the buffer holds (the header block first, once); false when
  // the client is gone.
  virtual bool FlushBuffer() = 0;

  // Date and the sniffed type, and the Content-Length that an answer complete
  // in the buffer gets (final), as both protocols set them.
  void PrepareHeader(bool final);
  // A body shorter than its declared length, which only a cut connection or
  // stream can tell the client.
  [[nodiscard]] bool ShortBody() const;

  bool head_;
  http::Header header_;
  http::Header sent_;
  std::string buf_;
  std::string headStart_;  // HEAD: the first bytes, for sniffing
  int status_ = 200;
  long long declared_ = -1;
  long long written_ = 0;
  std::size_t headBytes_ = 0;
  bool wroteHeader_ = false;
  bool headerSent_ = false;
  bool failed_ = false;
};

// HTTP/2 on a TLS connection whose ALPN chose "h2".
bool Http2Available();
void ServeHttp2(std::shared_ptr<ServerState> state, std::unique_ptr<TlsStream> stream, std::string remoteAddr);

}  // namespace tessera::platform::http::detail
