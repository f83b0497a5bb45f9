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

// An HPACK integer with an n-bit prefix.
std::string hpackInt(std::size_t v, int bits, unsigned char first) {
  const std::size_t max = (1u << bits) - 1;
  std::string out;
  if (v < max) return std::string(1, static_cast<char>(first | v));
  out += static_cast<char>(first | max);
  v -= max;
  while (v >= 128) {
    out += static_cast<char>((v % 128) + 128);
    v /= 128;
  }
  out += static_cast<char>(v);
  return out;
}

// A header field as a literal without indexing, no Huffman coding.
std::string literal(const std::string& name, const std::string& value) {
  return hpackInt(0, 4, 0x00) + hpackInt(name.size(), 7, 0) + name + hpackInt(value.size(), 7, 0) + value;
}

// A header block split into HEADERS and CONTINUATION frames of 16 KiB.
std::string headerFrames(std::uint32_t id, const std::string& block, bool endStream) {
  constexpr std::size_t kMax = 16384;
  constexpr std::uint8_t kContinuation = 9;
  std::string out;
  for (std::size_t at = 0; at < block.size() || at == 0; at += kMax) {
    const bool last = at + kMax >= block.size();
    const std::uint8_t flags = (last ? kEndHeaders : 0) | (at == 0 && endStream ? kEndStream : 0);
    out += frame(at == 0 ? kHeaders : kContinuation, flags, id, block.substr(at, kMax));
    if (last) break;
  }
  return out;
}

// Reads frames until `want` RST_STREAM frames carrying code have come (or a
// GOAWAY, or the end); returns how many came.
int resetsWithCode(RawTls& c, std::uint32_t code, int want) {
  std::string buf;
  int resets = 0;
  while (resets < want) {
    while (buf.size() >= 9) {
      const std::size_t len = (static_cast<unsigned char>(buf[0]) << 16) |
                              (static_cast<unsigned char>(buf[1]) << 8) | static_cast<unsigned char>(buf[2]);
      if (buf.size() < 9 + len) break;
      if (buf[3] == kRstStream && len == 4) {
        const auto* p = reinterpret_cast<const unsigned char*>(buf.data() + 9);
        if (((static_cast<std::uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3]) == code) ++resets;
      }
      if (buf[3] == kGoAway) return resets;
      buf.erase(0, 9 + len);
    }
    std::string more = c.ReadSome();
    if (more.empty()) return resets;
    buf += more;
  }
  return resets;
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

// Streams whose handlers wait for a body that never comes hold their
// headers; past the connection's budget for held headers, new streams are
// refused (REFUSED_STREAM) instead of growing the server.
TEST_F(ServerGuard, Http2HeldHeadersHaveABudgetPerConnection) {
  RawTls c(server_->port, "h2");
  ASSERT_TRUE(c.Ok());
  const std::string big(60 * 1024, 'h');
  constexpr int kStreams = 120;  // 120 x 60 KiB, far past the budget
  std::string burst = kPreface + frame(kSettings, 0, 0, "");
  for (int i = 0; i < kStreams; ++i) {
    const std::string block = std::string{static_cast<char>(0x83), static_cast<char>(0x87), 0x44, 6} + "/Login" +
                              std::string{0x41, 9} + "localhost" + literal("x-held", big);
    burst += headerFrames(static_cast<std::uint32_t>(1 + 2 * i), block, false);
  }
  ASSERT_TRUE(c.Send(burst));
  constexpr std::uint32_t kRefusedStream = 7;
  EXPECT_GT(resetsWithCode(c, kRefusedStream, 1), 0);
  EXPECT_EQ(Get(server_->port, "/").status, 200);
}

// A header field of 64 KiB or more gets 431 over HTTP/2 as over HTTP/1.1
// (clients refuse to send one, so the frames are written here).
TEST_F(ServerGuard, Http2FieldOfSixtyFourKibibytesGets431) {
  RawTls c(server_->port, "h2");
  ASSERT_TRUE(c.Ok());
  const std::string block = std::string{static_cast<char>(0x82), static_cast<char>(0x84), static_cast<char>(0x87),
                                        0x41, 9} +
                            "localhost" + literal("x-big", std::string(64 * 1024, 'v'));
  ASSERT_TRUE(c.Send(kPreface + frame(kSettings, 0, 0, "") + headerFrames(1, block, true)));
  // The answer's body is the plain text of the status.
  std::string seen;
  for (int i = 0; i < 50 && seen.find("431 Request Header Fields Too Large") == std::string::npos; ++i) {
    std::string more = c.ReadSome();
    if (more.empty()) break;
    seen += more;
  }
  EXPECT_NE(seen.find("431 Request Header Fields Too Large"), std::string::npos);
}

}  // namespace
}  // namespace tessera::e2e
