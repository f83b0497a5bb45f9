// The server's TLS set-up seen from real clients: which group the key
// exchange lands on for the groups a client offers, and ticket resumption
// after the server asked for another key share.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>

#include "platform/http/server.hpp"
#include "platform/http/throwaway_cert.hpp"

namespace tessera::platform::http {
namespace {

namespace fs = std::filesystem;

// One blocking TLS 1.3 connection that offers the given groups (the first
// gets the key share) and asks for "/" over HTTP/1.1.
struct Outcome {
  bool connected = false;
  int group = 0;
  bool reused = false;
  std::string answer;
  SSL_SESSION* session = nullptr;  // owned by the caller
};

Outcome connectWith(int port, const char* groups, SSL_SESSION* resume = nullptr) {
  Outcome out;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
  // TLS 1.3 tickets come after the handshake, to this callback.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL);
  SSL_CTX_sess_set_new_cb(ctx, [](SSL* s, SSL_SESSION* sess) {
    auto* o = static_cast<Outcome*>(SSL_get_app_data(s));
    if (o->session != nullptr) return 0;
    o->session = sess;
    return 1;
  });
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  SSL* ssl = SSL_new(ctx);
  SSL_set_app_data(ssl, &out);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && SSL_set1_groups_list(ssl, groups) == 1) {
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, "localhost");
    if (resume != nullptr) SSL_set_session(ssl, resume);
    out.connected = SSL_connect(ssl) == 1;
  }
  if (out.connected) {
    out.group = SSL_get_negotiated_group(ssl);
    out.reused = SSL_session_reused(ssl) == 1;
    const std::string req = "GET / HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    // Reading to the end also takes in the session ticket.
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) out.answer.append(buf, static_cast<std::size_t>(n));
    SSL_shutdown(ssl);  // an unfinished connection would spoil its session
  }
  SSL_free(ssl);
  ::close(fd);
  SSL_CTX_free(ctx);
  return out;
}

class TlsAcceptTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(MakeThrowAwayCertificate("tessera-accept"));
    ASSERT_FALSE(dir_->empty());
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    ServerConfig cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.CertFile = (*dir_ / "c.pem").string();
    cfg.KeyFile = (*dir_ / "k.pem").string();
    cfg.Handler = [](ResponseWriter& w, Request&) { w.Write("hello"); };
    server_ = std::make_unique<Server>(cfg);
    auto started = server_->StartTLS();
    ASSERT_TRUE(started) << started.error();
  }
  void TearDown() override {
    server_->Shutdown();
  }

  static fs::path* dir_;
  std::unique_ptr<Server> server_;
};

fs::path* TlsAcceptTest::dir_ = nullptr;

// X25519 whenever the client offers it, even behind a share for another
// group; a client without it keeps the group it chose.
TEST_F(TlsAcceptTest, KeyExchangeGoesToX25519WhenOffered) {
  struct Case {
    const char* groups;
    int want;
  };
  for (const Case& tc : {Case{"P-384:X25519", NID_X25519}, Case{"X25519:P-256", NID_X25519},
                         Case{"P-256:P-384:X25519", NID_X25519}, Case{"P-384", NID_secp384r1},
                         Case{"P-256:P-521", NID_X9_62_prime256v1}}) {
    SCOPED_TRACE(tc.groups);
    Outcome o = connectWith(server_->Port(), tc.groups);
    ASSERT_TRUE(o.connected);
    EXPECT_EQ(o.group, tc.want);
    EXPECT_NE(o.answer.find("hello"), std::string::npos) << o.answer;
    SSL_SESSION_free(o.session);
  }
}

// A ticket from a handshake that needed a second ClientHello resumes, and
// the resumed connection serves.
TEST_F(TlsAcceptTest, TicketResumesAfterTheServerAskedForAnotherShare) {
  Outcome first = connectWith(server_->Port(), "P-384:X25519");
  ASSERT_TRUE(first.connected);
  ASSERT_NE(first.session, nullptr);
  Outcome second = connectWith(server_->Port(), "P-384:X25519", first.session);
  ASSERT_TRUE(second.connected);
  EXPECT_TRUE(second.reused);
  EXPECT_EQ(second.group, NID_X25519);
  EXPECT_NE(second.answer.find("hello"), std::string::npos) << second.answer;
  SSL_SESSION_free(first.session);
  SSL_SESSION_free(second.session);
}

}  // namespace
}  // namespace tessera::platform::http
