#pragma once

#include <string_view>

namespace tessera::platform::http {

// ServerObserver is told of connection-level events that no handler sees, for
// metrics. Calls come from the I/O threads, so they must be cheap and must not
// block; the default does nothing.
class ServerObserver {
 public:
  virtual ~ServerObserver() = default;
  // ConnectionOpened is called once a connection's protocol is known: "http/1.1" or "h2".
  virtual void ConnectionOpened(std::string_view /*protocol*/) {}
  // ConnectionClosed pairs with ConnectionOpened.
  virtual void ConnectionClosed(std::string_view /*protocol*/) {}
  // HandshakeDone is called after each TLS handshake, ok or failed.
  virtual void HandshakeDone(bool /*ok*/) {}
};

}  // namespace tessera::platform::http
