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

// HTTP/2 on a TLS connection whose ALPN chose "h2". leftover holds bytes read
// past the handshake.
bool Http2Available();
void ServeHttp2(std::shared_ptr<ServerState> state, std::unique_ptr<TlsStream> stream, std::string remoteAddr);

}  // namespace tessera::platform::http::detail
