#pragma once

// A TLS client that writes bytes exactly as given, for requests that no
// well-behaved client library would send.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <string>
#include <string_view>

namespace tessera::e2e {

class RawTls {
 public:
  // Connects to 127.0.0.1:port and completes the handshake offering alpn.
  explicit RawTls(int port, const char* alpn = "http/1.1") {
    // A write to a connection the server has closed must fail, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    const std::string protos = std::string(1, static_cast<char>(std::char_traits<char>::length(alpn))) + alpn;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(protos.data()),
                        static_cast<unsigned>(protos.size()));
    SSL_set_fd(ssl_, fd_);
    ok_ = SSL_connect(ssl_) == 1;
  }
  ~RawTls() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  RawTls(const RawTls&) = delete;
  RawTls& operator=(const RawTls&) = delete;

  [[nodiscard]] bool Ok() const { return ok_; }

  // The subject of the certificate the server presented, one line.
  [[nodiscard]] std::string PeerSubject() const {
    X509* cert = ssl_ != nullptr ? SSL_get1_peer_certificate(ssl_) : nullptr;
    if (cert == nullptr) return {};
    char buf[512];
    X509_NAME_oneline(X509_get_subject_name(cert), buf, sizeof buf);
    X509_free(cert);
    return buf;
  }

  // False once the server has stopped taking bytes.
  bool Send(std::string_view data) {
    while (!data.empty()) {
      const int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Everything the server sends until it closes the connection (or 20 s pass).
  std::string ReadToClose() {
    std::string out;
    char buf[16384];
    for (;;) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }

  // What the next read brings; empty once the connection has ended.
  std::string ReadSome() {
    char buf[16384];
    const int n = SSL_read(ssl_, buf, sizeof buf);
    return n <= 0 ? std::string() : std::string(buf, static_cast<std::size_t>(n));
  }

  // False once the server has closed the connection (checked without waiting).
  bool Alive() {
    char b;
    const auto n = ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
    return n != 0;
  }

  // Reads until text has arrived; what came, up to and including it.
  std::string ReadUntil(std::string_view text) {
    std::string out;
    char buf[16384];
    while (out.find(text) == std::string::npos) {
      const int n = SSL_read(ssl_, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace tessera::e2e
