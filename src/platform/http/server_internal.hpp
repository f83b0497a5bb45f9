#pragma once

// Pieces shared by the listener, the TLS accept and the two protocols; not
// part of the platform's public face.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "platform/http/server.hpp"
#include "platform/http/tls_stream.hpp"

namespace tessera::platform::http {
class Runtime;
}

namespace tessera::platform::http::detail {

using Clock = std::chrono::steady_clock;

// Something the server can tell to stop.
class Connection {
 public:
  virtual ~Connection() = default;
  // Finish what is in flight, take nothing new (GOAWAY on HTTP/2), then close.
  virtual void Shutdown() = 0;
  // Close now.
  virtual void Close() = 0;
  // When the connection last did something, for closing the longest idle first.
  [[nodiscard]] virtual Clock::time_point LastActive() const = 0;
  // True while no request is in flight.
  [[nodiscard]] virtual bool Idle() const = 0;
};

// The live connections of one server, with a count per client address.
class ConnectionSet {
 public:
  // False when the address already holds its share or the server is full.
  bool Admit(const std::string& ip, std::size_t perIp, std::size_t total);
  void Release(const std::string& ip);
  void Add(Connection* c, std::weak_ptr<Connection> w);
  void Remove(Connection* c);
  std::vector<std::shared_ptr<Connection>> Snapshot();
  [[nodiscard]] std::size_t Size();

 private:
  std::mutex mu_;
  std::unordered_map<Connection*, std::weak_ptr<Connection>> live_;
  std::unordered_map<std::string, std::size_t> perIp_;
  std::size_t admitted_ = 0;
};

struct ServerState {
  ServerConfig config;
  Runtime* runtime = nullptr;
  std::shared_ptr<boost::asio::ssl::context> tls;  // null for plain HTTP
  std::atomic<bool> stopping{false};
  ConnectionSet connections;
  // Connections each I/O thread serves: a newcomer goes to the one with the
  // fewest, whichever thread accepted it.
  std::vector<std::atomic<std::size_t>> loopLoad;
  // How long a closing HTTP/2 connection reads away what the client still
  // sends, and waits for its SETTINGS to be acknowledged.
  std::chrono::milliseconds linger{2000};
  std::chrono::milliseconds settingsAck{10000};
};

// Registers a connection with its server for shutdown, and unregisters it
// (and its address) when it ends; the observer hears of both.
class Tracked {
 public:
  Tracked(std::shared_ptr<ServerState> state, std::string ip) : state_(std::move(state)), ip_(std::move(ip)) {}
  ~Tracked();
  Tracked(const Tracked&) = delete;
  Tracked& operator=(const Tracked&) = delete;
  void Register(Connection* c, std::weak_ptr<Connection> w);
  void Opened(std::string_view protocol);
  // Counts the connection on I/O thread i until it ends.
  void ServedOn(std::size_t i);

 private:
  std::shared_ptr<ServerState> state_;
  std::string ip_;
  std::size_t loop_ = SIZE_MAX;
  Connection* conn_ = nullptr;
  std::string protocol_;
};

// One line on standard error with the standard date prefix.
void LogServerError(std::string_view msg);

// "ip:port" with IPv6 in brackets; IPv4-mapped IPv6 shown as IPv4.
std::string FormatRemoteAddr(const boost::asio::ip::tcp::endpoint& ep);
// The address alone, for the per-address count.
std::string AddressOf(const boost::asio::ip::tcp::endpoint& ep);

// The server name of a ClientHello record, "" when there is none. Returns
// nullopt while the record is still incomplete.
std::optional<std::string> ServerNameOf(const unsigned char* p, std::size_t n, bool& malformed);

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
  explicit AnswerWriter(bool head) : head_(head) { header_.Reserve(16); }

  http::Header& Header() override {
    // WriteHeader moved the fields to sent_; a handler that looks again gets
    // its own copy, which no longer reaches the wire.
    if (wroteHeader_ && !split_) {
      header_ = sent_;
      split_ = true;
    }
    return header_;
  }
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
  bool split_ = false;  // header_ holds the handler's copy again
};


// The HTTP/1.1 side of a connection, plain or after the TLS handshake.
void ServeHttp1(std::shared_ptr<ServerState> state, boost::asio::ip::tcp::socket socket,
                std::shared_ptr<Tracked> tracked);
void ServeHttp1(std::shared_ptr<ServerState> state, std::unique_ptr<TlsStream> stream, std::string remoteAddr,
                std::shared_ptr<Tracked> tracked);

// HTTP/1.1 over an in-memory stream, for the fuzz target.
void ServeHttp1(std::shared_ptr<ServerState> state, std::unique_ptr<boost::beast::test::stream> stream,
                std::shared_ptr<Tracked> tracked);

// The byte stream under an HTTP/2 session: TLS on a socket, or memory in the
// fuzz target. Completions run on Executor(). Reading holds no buffer while
// it waits: WaitReadable completes once ReadNow may find bytes, and ReadNow
// fills the caller's buffer with what is there (would_block when nothing is).
class Transport {
 public:
  using Done = std::function<void(boost::system::error_code, std::size_t)>;
  using Ready = std::function<void(boost::system::error_code)>;
  virtual ~Transport() = default;
  virtual boost::asio::any_io_executor Executor() = 0;
  virtual void WaitReadable(Ready done) = 0;
  virtual std::size_t ReadNow(boost::asio::mutable_buffer into, boost::system::error_code& ec) = 0;
  virtual void WriteAll(boost::asio::const_buffer from, Done done) = 0;
  // The sending side ends; what the peer still sends can be read.
  virtual void ShutdownSend() = 0;
  virtual void Close() = 0;
};

// HTTP/2 on a TLS connection whose ALPN chose "h2".
bool Http2Available();
void ServeHttp2(std::shared_ptr<ServerState> state, std::unique_ptr<TlsStream> stream, std::string remoteAddr,
                std::shared_ptr<Tracked> tracked);
void ServeHttp2(std::shared_ptr<ServerState> state, std::unique_ptr<Transport> transport, std::string remoteAddr,
                std::shared_ptr<Tracked> tracked);

// The TLS side: the server context, and the handshake of one connection.
std::expected<std::shared_ptr<boost::asio::ssl::context>, std::string> MakeTlsContext(const ServerConfig& config);
void AcceptTls(std::shared_ptr<ServerState> state, boost::asio::ip::tcp::socket socket,
               std::shared_ptr<Tracked> tracked);

// The lane jobs one connection may have in flight.
inline constexpr std::size_t kLaneJobsPerConnection = 32;

}  // namespace tessera::platform::http::detail
