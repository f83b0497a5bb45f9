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

// CertifiedKey is a certificate with its chain and private key, ready for a
// handshake.
struct CertifiedKey {
  std::shared_ptr<X509> Leaf;
  std::vector<std::shared_ptr<X509>> Chain;  // intermediates, leaf excluded
  std::shared_ptr<EVP_PKEY> Key;
};

class Runtime;

// CertificateSource picks the certificate for one handshake by its server
// name (empty when the client sent none). Runs on the worker lane, so it may block (e.g. while a
// certificate is being issued); an error text fails that handshake alone.
using CertificateSource =
    std::function<std::expected<std::shared_ptr<const CertifiedKey>, std::string>(const std::string& serverName)>;

// ServerConfig is what a Server serves and how.
struct ServerConfig {
  // Addr is where to listen: ":" + port binds every interface, IPv4 and IPv6;
  // "host:port" binds one.
  std::string Addr{};
  // Handler answers every request.
  http::Handler Handler{};

  // ReadTimeout, WriteTimeout and IdleTimeout: zero means no limit. Read
  // covers a request's header and body, Write the answer from the end of the
  // header read, Idle the wait between requests of a keep-alive connection
  // (Read when zero).
  std::chrono::seconds ReadTimeout{0};
  std::chrono::seconds WriteTimeout{0};
  std::chrono::seconds IdleTimeout{0};
  // HeaderTimeout is how long after its first byte a request head must be
  // complete (zero: no limit of its own); it does not shorten Read.
  std::chrono::seconds HeaderTimeout{0};

  // CertFile and KeyFile (PEM) or GetCertificate, a per-handshake source,
  // give TLS its certificate.
  std::string CertFile{};
  std::string KeyFile{};
  CertificateSource GetCertificate{};
  // FixedCertificate, instead, is the one pair for every handshake, asked for
  // at each; it runs on the I/O thread and must not block (e.g. a pair that
  // SIGHUP reloads).
  std::function<std::shared_ptr<const CertifiedKey>()> FixedCertificate{};
  // MinTlsVersion is e.g. TLS1_2_VERSION; 0 keeps OpenSSL's default.
  int MinTlsVersion = 0;
  // NextProtos are offered through ALPN, in order of preference.
  std::vector<std::string> NextProtos = {"h2", "http/1.1"};

  // MaxHeaderBytes bounds a request head.
  std::size_t MaxHeaderBytes = 1 << 20;

  // OwnAnswerHeaders are fields that the answers the server writes itself
  // (400, 414, 431, 503, ...) carry besides their own, e.g. the security
  // headers of the application.
  Header OwnAnswerHeaders{};

  // Observer is told of connections and handshakes; null for none.
  std::shared_ptr<ServerObserver> Observer{};

  // MaxConnsPerIp and MaxConns cap the connections one client address may
  // hold (0: no cap), and all of them (0: the descriptor limit less a
  // reserve). Beyond them a connection is closed at once.
  std::size_t MaxConnsPerIp = 0;
  std::size_t MaxConns = 0;
  // LoopbackUncapped frees loopback clients (a reverse proxy on this host)
  // from MaxConnsPerIp.
  bool LoopbackUncapped = false;

  // Runtime is the threads that serve (shared by the servers of a process);
  // null gives the server a small runtime of its own.
  http::Runtime* Runtime = nullptr;

  // OnListening is called once the listener is bound, before the first
  // connection is accepted (e.g. to tell a service manager the server is ready).
  std::function<void()> OnListening{};
};

// Server is an HTTP/1.1 and HTTP/2 server over plain TCP or TLS. Each
// connection lives on one I/O thread of the runtime, and its requests run
// there in coroutines:
// a handler that reads the body or writes the answer suspends without holding
// the thread. Work that blocks goes through RunBlocking (lane.hpp).
class Server {
 public:
  explicit Server(ServerConfig config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Start and StartTLS bind and start serving; they return at once, with the
  // error text of a bind failure, unreadable certificate files, ...
  std::expected<void, std::string> Start();
  std::expected<void, std::string> StartTLS();
  // Wait blocks until Shutdown.
  void Wait();
  // ListenAndServe and ListenAndServeTLS are Start (StartTLS) and Wait.
  std::expected<void, std::string> ListenAndServe();
  std::expected<void, std::string> ListenAndServeTLS();

  // Shutdown stops accepting and closes every connection.
  void Shutdown();
  // Shutdown(grace) stops accepting, lets requests in flight finish for up to
  // grace (HTTP/2 connections get GOAWAY, idle ones close), then closes the rest.
  void Shutdown(std::chrono::milliseconds grace);

  // Port returns the bound port, once listening (useful with port 0).
  [[nodiscard]] int Port() const;

 private:
  struct Impl;
  std::unique_ptr<http::Runtime> ownRuntime_;  // when the config names none
  std::shared_ptr<Impl> impl_;
};

}  // namespace tessera::platform::http
