// What the server does against clients that hold it up or misuse HTTP/2,
// over real sockets against the real binary.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "e2e/raw_tls.hpp"
#include "e2e/support.hpp"

namespace tessera::e2e {
namespace {

using namespace std::chrono_literals;

int tcpConnect(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// --- raw HTTP/2 frames

std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  const std::size_t n = payload.size();
  std::string f = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n), static_cast<char>(type),
                   static_cast<char>(flags),   static_cast<char>(stream >> 24), static_cast<char>(stream >> 16),
                   static_cast<char>(stream >> 8), static_cast<char>(stream)};
  return f + payload;
}

// :method, :path and :scheme from the static table, :authority localhost.
std::string requestBlock(bool post) {
  std::string b = {static_cast<char>(post ? 0x83 : 0x82), static_cast<char>(0x84), static_cast<char>(0x87), 0x41, 9};
  return b + "localhost";
}

const std::string kPreface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
constexpr std::uint8_t kHeaders = 1, kRstStream = 3, kSettings = 4, kGoAway = 7;
constexpr std::uint8_t kEndStream = 1, kEndHeaders = 4;

// Reads frames until a GOAWAY (its error code) or the end of the connection (-1).
long goAwayCode(RawTls& c) {
  std::string buf;
  for (;;) {
    while (buf.size() >= 9) {
      const std::size_t len = (static_cast<unsigned char>(buf[0]) << 16) | (static_cast<unsigned char>(buf[1]) << 8) |
                              static_cast<unsigned char>(buf[2]);
      if (buf.size() < 9 + len) break;
      if (buf[3] == kGoAway && len >= 8) {
        const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + 9 + 4);
        return (static_cast<long>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
      }
      buf.erase(0, 9 + len);
    }
    std::string more = c.ReadSome();
    if (more.empty()) return -1;
    buf += more;
  }
}

class ServerGuard : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DebugServer(Env{{"HOSTNAME", "localhost"}, {"HEADER_TIMEOUT", "1"}});
  }
  static void TearDownTestSuite() { delete server_; }
  static DebugServer* server_;
};
DebugServer* ServerGuard::server_ = nullptr;

// A head that trickles in is cut at the head deadline, counted from its first
// byte, although every byte came well within the idle time-out.
TEST_F(ServerGuard, SlowHeadIsCutAtTheHeadDeadline) {
  RawTls c(server_->port);
  ASSERT_TRUE(c.Ok());
  const std::string head = "GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: " + std::string(40, 'a') + "\r\n\r\n";
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  while (sent < head.size() && c.Send(head.substr(sent, 1))) {
    ++sent;
    std::this_thread::sleep_for(250ms);
    if (!c.Alive()) break;
  }
  EXPECT_LT(sent, head.size()) << "the whole head went in: nothing cut it";
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  EXPECT_EQ(Get(server_->port, "/").status, 200);
}

// A TCP connection that never starts its handshake is closed by the server.
TEST_F(ServerGuard, SilentConnectionIsClosedAfterTheHandshakeDeadline) {
  const int fd = tcpConnect(server_->port);
  ASSERT_GE(fd, 0);
  char b;
  const auto n = ::recv(fd, &b, 1, 0);  // returns once the server closes (or after 30 s)
  EXPECT_EQ(n, 0) << "the server closed the connection";
  ::close(fd);
}

// One address holds at most MAX_CONNS_PER_IP connections; one more is closed
// at once, and a freed place can be taken again. A server of its own, so that
// no other test's connections count.
TEST(ConnectionCap, ConnectionsPerAddressAreCapped) {
  DebugServer server(Env{{"HOSTNAME", "localhost"}, {"MAX_CONNS_PER_IP", "4"}});
  DebugServer* server_ = &server;
  // The start-up probe's connection may still be counted for a moment.
  bool first = false;
  for (int i = 0; i < 200 && !first; ++i) {
    RawTls probe(server_->port);
    first = probe.Ok();
    if (!first) std::this_thread::sleep_for(25ms);
  }
  std::vector<std::unique_ptr<RawTls>> held;
  for (int i = 0; i < 4; ++i) {
    for (int attempt = 0; attempt < 200; ++attempt) {
      held.push_back(std::make_unique<RawTls>(server_->port));
      if (held.back()->Ok()) break;
      held.pop_back();  // the probe's place not yet given back
      std::this_thread::sleep_for(25ms);
    }
    ASSERT_FALSE(held.empty());
    ASSERT_TRUE(held.back()->Ok()) << i;
    ASSERT_TRUE(held.back()->Send("GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    ASSERT_NE(held.back()->ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);
  }
  {
    RawTls over(server_->port);
    EXPECT_FALSE(over.Ok()) << "a fifth connection completes no handshake";
  }
  held.pop_back();
  // The server sees the close when it reads; a new connection then fits.
  bool admitted = false;
  for (int i = 0; i < 200 && !admitted; ++i) {
    RawTls again(server_->port);
    admitted = again.Ok();
    if (!admitted) std::this_thread::sleep_for(25ms);
  }
  EXPECT_TRUE(admitted);
}

// HEADERS opening a stream below one already opened ends the connection with
// GOAWAY PROTOCOL_ERROR.
TEST_F(ServerGuard, Http2HeadersOnALowerStreamIdIsAProtocolError) {
  RawTls c(server_->port, "h2");
  ASSERT_TRUE(c.Ok());
  ASSERT_TRUE(c.Send(kPreface + frame(kSettings, 0, 0, "") +
                     frame(kHeaders, kEndStream | kEndHeaders, 5, requestBlock(false)) +
                     frame(kHeaders, kEndStream | kEndHeaders, 3, requestBlock(false))));
  EXPECT_EQ(goAwayCode(c), 1) << "PROTOCOL_ERROR";
}

// Streams opened and reset before any answer, in a loop, end the connection
// with ENHANCE_YOUR_CALM; other clients are served meanwhile.
TEST_F(ServerGuard, Http2RapidResetEndsTheConnection) {
  RawTls c(server_->port, "h2");
  ASSERT_TRUE(c.Ok());
  std::string burst = kPreface + frame(kSettings, 0, 0, "");
  const std::string cancel = {0, 0, 0, 8};
  for (std::uint32_t id = 1; id < 2 * 600; id += 2) {
    burst += frame(kHeaders, kEndHeaders, id, requestBlock(true));  // POST /, body never sent
    burst += frame(kRstStream, 0, id, cancel);
  }
  c.Send(burst);
  EXPECT_EQ(goAwayCode(c), 0xb) << "ENHANCE_YOUR_CALM";
  EXPECT_EQ(Get(server_->port, "/").status, 200);
}

}  // namespace
}  // namespace tessera::e2e
