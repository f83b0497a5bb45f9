/*
 * Sends malformed or oversized HTTP/1.1 requests over raw TLS to a running server and checks the
 * refusal. Small builders assemble each request as text, and a table pairs it with the expected
 * status line. The parameterized test plays one entry per connection, reads until the close, then
 * fetches the home page over a new connection to show that the same server still works.
 */
#include <gtest/gtest.h>

#include <string>

#include "e2e/raw_tls.hpp"
#include "e2e/support.hpp"

namespace tessera::e2e {
namespace {

// Heads and bodies that break a limit or a rule: each gets its answer and a
// closed connection, and the server goes on serving everyone else.
struct HeadCase {
  // Becomes the gtest name suffix, so it must be unique in the table and hold only letters, digits
  // or underscores.
  const char* name;
  std::string request;
  const char* statusLine;  // the answer's first line; nullptr: any answer, then a close
};

// The field comes without a line ending: the CRLF pair added here ends both it and the head.
std::string withField(const std::string& field) {
  return "GET / HTTP/1.1\r\nHost: localhost\r\n" + field + "\r\n\r\n";
}

// The coding goes in verbatim, so " " yields a blank header value. The default tail is one 5-byte
// chunk and the zero chunk.
std::string chunked(const std::string& coding, const std::string& tail = "5\r\nhello\r\n0\r\n\r\n") {
  return "POST /api/ HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: " + coding + "\r\n\r\n" + tail;
}

class HeadLimits : public ::testing::TestWithParam<HeadCase> {
 protected:
  // Gtest treats the instantiated cases and the TEST_F as separate suites, so each starts its own
  // server, shared by the tests within it.
  static void SetUpTestSuite() { server_ = new DebugServer(Env{{"HOSTNAME", "localhost"}}); }
  static void TearDownTestSuite() { delete server_; }
  static DebugServer* server_;
};
DebugServer* HeadLimits::server_ = nullptr;

TEST_P(HeadLimits, AnswerThenCloseAndTheServerLives) {
  const auto& c = GetParam();
  {
    RawTls conn(server_->port);
    ASSERT_TRUE(conn.Ok());
    // The result is ignored because a refused write can still leave an answer to read.
    conn.Send(c.request);  // the server may stop reading part-way
    const std::string answer = conn.ReadToClose();
    if (c.statusLine != nullptr) {
      EXPECT_EQ(answer.substr(0, answer.find("\r\n")), c.statusLine) << answer.substr(0, 300);
      EXPECT_NE(answer.find("\r\nConnection: close\r\n"), std::string::npos) << answer.substr(0, 300);
      EXPECT_NE(answer.find("\r\nX-Content-Type-Options: nosniff\r\n"), std::string::npos)
          << answer.substr(0, 300);
    }
  }
  ASSERT_TRUE(server_->process.Running()) << server_->process.Stderr();
  EXPECT_EQ(Get(server_->port, "/").status, 200);
}

const std::string k64(64 * 1024, 'a');
// 61440 bytes, leaving 4096 below 64 KiB for the field name.
const std::string kBelow(60 * 1024, 'a');

INSTANTIATE_TEST_SUITE_P(
    Cases, HeadLimits,
    ::testing::Values(
        HeadCase{"LongValue", withField("X-Big: " + std::string(65534, 'v')), "HTTP/1.1 431 Request Header Fields Too Large"},
        HeadCase{"LongName", withField(k64 + ": 1"), "HTTP/1.1 431 Request Header Fields Too Large"},
        HeadCase{"LongCookie", withField("Cookie: a=" + k64), "HTTP/1.1 431 Request Header Fields Too Large"},
        HeadCase{"LongTarget", "GET /" + k64 + " HTTP/1.1\r\nHost: localhost\r\n\r\n", "HTTP/1.1 414 Request URI Too Long"},
        HeadCase{"HeadOverAMebibyte",
                 "GET / HTTP/1.1\r\nHost: localhost\r\n" + [] {
                   std::string f;
                   // Each field stays under 64 KiB, but 20 * 61440 = 1228800 bytes exceeds
                   // 1048576, so only the total is at fault.
                   for (int i = 0; i < 20; ++i) f += "X-F" + std::to_string(i) + ": " + kBelow + "\r\n";
                   return f;
                 }() + "\r\n",
                 "HTTP/1.1 431 Request Header Fields Too Large"},
        HeadCase{"LongTrailer", chunked("chunked", "5\r\nhello\r\n0\r\nX-Trailer: " + k64 + "\r\n\r\n"), nullptr},
        HeadCase{"UnknownCoding", chunked("xchunked"), "HTTP/1.1 501 Not Implemented"},
        HeadCase{"Identity", chunked("identity"), "HTTP/1.1 501 Not Implemented"},
        HeadCase{"ChunkedThenGzip", chunked("chunked, gzip"), "HTTP/1.1 400 Bad Request"},
        HeadCase{"GzipThenChunked", chunked("gzip, chunked"), "HTTP/1.1 501 Not Implemented"},
        HeadCase{"EmptyCoding", chunked(" "), "HTTP/1.1 400 Bad Request"}),
    [](const auto& info) { return std::string(info.param.name); });

// A field just under the limit is an ordinary request.
TEST_F(HeadLimits, FieldJustBelowTheLimitIsServed) {
  RawTls conn(server_->port);
  ASSERT_TRUE(conn.Ok());
  ASSERT_TRUE(conn.Send(withField("X-Big: " + kBelow)));
  // Stops at the end of the head, since a served request need not close the connection.
  const std::string answer = conn.ReadUntil("\r\n\r\n");
  EXPECT_EQ(answer.substr(0, answer.find("\r\n")), "HTTP/1.1 200 OK");
}

}  // namespace
}  // namespace tessera::e2e
