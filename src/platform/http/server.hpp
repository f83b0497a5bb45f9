#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/observer.hpp"
#include "platform/http/response.hpp"

namespace tessera::platform::http {

// A certificate with its chain and private key, ready for a handshake.
struct CertifiedKey {
  std::shared_ptr<X509> Leaf;
  std::vector<std::shared_ptr<X509>> Chain;  // intermediates, leaf excluded
  std::shared_ptr<EVP_PKEY> Key;
};

// Picks the certificate for one handshake by its server name (empty when the
// client sent none). Runs on the handler pool, so it may block (e.g. while a
// certificate is being issued); an error text fails that handshake alone.
using CertificateSource =
    std::function<std::expected<std::shared_ptr<const CertifiedKey>, std::string>(const std::string& serverName)>;

struct ServerConfig {
  // ":" + port binds every interface, IPv4 and IPv6; "host:port" binds one.
  std::string Addr{};
  http::Handler Handler{};

  // Zero means no limit. Read covers a request's header and body, Write the
  // answer from the end of the header read, Idle the wait between requests
  // of a keep-alive connection (Read when zero).
  std::chrono::seconds ReadTimeout{0};
  std::chrono::seconds WriteTimeout{0};
  std::chrono::seconds IdleTimeout{0};

  // TLS: either certificate files (PEM) or a per-handshake source.
  std::string CertFile{};
  std::string KeyFile{};
  CertificateSource GetCertificate{};
  // Or the one pair for every handshake, asked for at each; it runs on the
  // I/O thread and must not block (e.g. a pair that SIGHUP reloads).
  std::function<std::shared_ptr<const CertifiedKey>()> FixedCertificate{};
  int MinTlsVersion = 0;  // e.g. TLS1_2_VERSION; 0 keeps OpenSSL's default
  // Offered through ALPN, in order of preference.
  std::vector<std::string> NextProtos = {"h2", "http/1.1"};

  std::size_t MaxHeaderBytes = 1 << 20;

  // Fields that the answers the server writes itself (400, 414, 431, 503, ...)
  // carry besides their own, e.g. the security headers of the application.
  Header OwnAnswerHeaders{};

  // Told of connections and handshakes; null for none.
  std::shared_ptr<ServerObserver> Observer{};
};

// HTTP/1.1 and HTTP/2 server over plain TCP or TLS. Connections are served on
// a pool of I/O threads; handlers run on the handler pool and may block.
class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Bind and serve until Shutdown or a fatal error; returns the error text
  // (a bind failure, unreadable certificate files, ...).
  std::expected<void, std::string> ListenAndServe();
  std::expected<void, std::string> ListenAndServeTLS();

  // Stops accepting and makes the serving call return. Open connections are
  // told to go away (GOAWAY on HTTP/2) and closed.
  void Shutdown();

  // The bound port, once listening (useful with port 0).
  [[nodiscard]] int Port() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Runs fn on the process-wide handler pool. The pool grows while every
// thread is busy, so blocking handlers never starve cheap ones.
void RunOnHandlerPool(std::function<void()> fn);

}  // namespace tessera::platform::http
