// HTTP/2 of the real binary, with the usual clients (curl, nghttp) and libcurl.

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support.hpp"

namespace tessera::e2e {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// One server is started before the first test of the suite and deleted after the last. The tests
// using it only send requests, so they can share it in any order; a test that damages the server's
// files needs a server of its own.
class Http2E2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DebugServer(std::map<std::string, std::string>{{"HOSTNAME", "localhost"}});
  }
  static void TearDownTestSuite() { delete server_; }
  static std::string url(const std::string& path) {
    return "https://localhost:" + std::to_string(server_->port) + path;
  }
  static inline DebugServer* server_ = nullptr;
};

TEST_F(Http2E2E, CurlAndNghttpNegotiateH2) {
  const std::string port = std::to_string(server_->port);
  // The -k option accepts the server's certificate, and --resolve pins localhost to 127.0.0.1. The
  // body is discarded, so the whole output is the -w text: "2 200" means HTTP/2 with status 200.
  EXPECT_EQ(Output("curl -sk --max-time 20 --http2 --resolve localhost:" + port +
                ":127.0.0.1 -o /dev/null -w "
                "'%{http_version} %{http_code}' " +
                url("/")),
            "2 200");
  EXPECT_EQ(Output("curl -sk --max-time 20 --http1.1 --resolve localhost:" + port +
                ":127.0.0.1 -o /dev/null -w "
                "'%{http_version} %{http_code}' " +
                url("/")),
            "1.1 200");
  // Both on one connection; nghttp prints the frames it receives.
  const std::string frames = Output("nghttp --no-dep -nv " + url("/") + " " + url("/api/") + " 2>&1");
  // Streams opened by a client have odd numbers, so the first URL is stream 1 and the second is
  // stream 3. This relies on --no-dep: without it nghttp reserves low stream numbers for its
  // priority tree.
  EXPECT_TRUE(contains(frames, "recv (stream_id=1) :status: 200")) << frames;
  EXPECT_TRUE(contains(frames, "recv (stream_id=3) :status: 200")) << frames;
  EXPECT_FALSE(contains(frames, "RST_STREAM")) << frames;
}

TEST_F(Http2E2E, SameAnswersOverBothProtocols) {
  for (const std::string path : {"/", "/index.html", "/api/", "/api/common/WhoAmI", "/nowhere/route"}) {
    const Response h1 = Get(server_->port, path, Proto::Http1);
    const Response h2 = Get(server_->port, path, Proto::Http2);
    EXPECT_EQ(h2.httpVersion, "2") << path;
    EXPECT_EQ(h2.status, h1.status) << path;
    EXPECT_EQ(h2.body, h1.body) << path;
    for (const auto& [name, value] : h1.headers) {
      // The date may change between the two requests, and the other three describe an HTTP/1.1
      // connection and have no place in HTTP/2.
      if (name == "date" || name == "connection" || name == "transfer-encoding" || name == "keep-alive")
        continue;
      EXPECT_EQ(h2.Header(name), value) << path << ": " << name;
    }
    for (const auto& [name, value] : h2.headers) {
      // HTTP/2 requires field names in lower case, so one capital letter makes the response
      // malformed.
      EXPECT_EQ(name.find_first_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ"), std::string::npos) << path << ": " << name;
    }
  }
}

TEST(Http2E2EAbandon, UserStoreThatCannotOpenResetsOnlyItsStream) {
  DebugServer server(std::map<std::string, std::string>{{"HOSTNAME", "localhost"}});
  // The user store cannot be opened once its file is a directory.
  std::filesystem::create_directories(server.dir.Path() / "data" / "users.db.tmp");
  // The directory is prepared under another name because the database file still holds the final
  // one. The file has to go before the rename, since a directory cannot replace a regular file.
  std::filesystem::remove(server.dir.Path() / "data" / "users.db");
  std::filesystem::rename(server.dir.Path() / "data" / "users.db.tmp",
                          server.dir.Path() / "data" / "users.db");
  server.dir.Write("login.json", R"({"login":"admin","password":"x"})");
  const std::string base = "https://localhost:" + std::to_string(server.port);
  // With -d both requests become POSTs carrying the file: /Login on stream 1 and /api/ on stream
  // 3, over one connection.
  const std::string frames = Output("nghttp --no-dep -nv -d " + (server.dir.Path() / "login.json").string() + " " + base +
                                 "/Login " + base + "/api/ 2>&1");
  // The payload of RST_STREAM is a single 32-bit error code, hence length=4.
  EXPECT_TRUE(contains(frames, "recv RST_STREAM frame <length=4, flags=0x00, stream_id=1>")) << frames;
  EXPECT_TRUE(contains(frames, "(error_code=INTERNAL_ERROR(0x02))")) << frames;
  EXPECT_TRUE(contains(frames, "recv (stream_id=3) :status: 200")) << frames;
  // GOAWAY would wind down the whole connection. The "recv" matters, because nghttp sends a GOAWAY
  // of its own when it finishes.
  EXPECT_FALSE(contains(frames, "recv GOAWAY")) << frames;
  std::string err;
  // The log text may arrive after the client has exited, so it is polled for about two seconds
  // (100 times 20 ms). The condition also assigns err, which the checks below use.
  for (int i = 0; i < 100 && !contains(err = server.process.Stderr(), "failed to connect database"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // No address is pinned for nghttp, so localhost may lead to IPv4 or IPv6.
  EXPECT_TRUE(contains(err, "http: panic serving 127.0.0.1:") || contains(err, "http: panic serving [::1]:"))
      << err;
  EXPECT_TRUE(contains(err, "failed to connect database")) << err;
  // The server goes on.
  EXPECT_EQ(Get(server.port, "/", Proto::Http2).status, 200);
}

}  // namespace
}  // namespace tessera::e2e
