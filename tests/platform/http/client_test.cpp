#include "platform/http/client.hpp"

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "platform/http/server.hpp"
#include "platform/oauth2/test_provider.hpp"

namespace tessera::platform::http {
namespace {

namespace fs = std::filesystem;
using testing::ProviderAnswer;
using testing::SeenRequest;
using testing::TestProvider;

// A line break inside a value would start a header of its own on the wire. The request is refused
// before anything is sent, and the error names the header but repeats neither its value nor the
// query.
TEST(Client, RefusesHeaderValuesWithLineBreaks) {
  TestProvider peer([](const SeenRequest&) { return ProviderAnswer{200, "text/plain", "x"}; });
  ClientRequest req;
  req.URL = peer.URL("/userinfo?access_token=secret");
  req.Headers = {{"Authorization", "Bearer secret\r\nX-Injected: 1"}};
  auto resp = Do(req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_EQ(resp.error(),
            "Get \"" + peer.URL("/userinfo") + "\": invalid header field value for \"Authorization\"");
  EXPECT_TRUE(peer.Requests().empty());
}

// A 401 is still an answer: Do returns a response with its status and body, not an error.
TEST(Client, KeepsStatusLineHeadersAndBody) {
  TestProvider peer([](const SeenRequest&) {
    return ProviderAnswer{401, "application/json", R"({"error":"x"})"};
  });
  ClientRequest req;
  req.URL = peer.URL("/userinfo");
  auto resp = Do(req);
  ASSERT_TRUE(resp.has_value()) << resp.error();
  EXPECT_EQ(resp->StatusCode, 401);
  EXPECT_EQ(resp->Status, "401 Unauthorized");
  EXPECT_EQ(resp->HeaderValue("Content-Type"), "application/json");
  EXPECT_EQ(resp->Body, R"({"error":"x"})");
  EXPECT_FALSE(resp->Truncated);
}

TEST(Client, SendsMethodHeadersAndBody) {
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    std::string wantBody;  // what the peer receives
  };
  const std::vector<Case> cases = {
      {"get", "GET", "", ""},
      {"post with a body", "POST", "a=1&b=2", "a=1&b=2"},
      {"empty post", "POST", "", ""},
      {"head", "HEAD", "", ""},
  };
  for (const auto& c : cases) {
    TestProvider peer([](const SeenRequest&) { return ProviderAnswer{200, "text/plain", "answer"}; });
    ClientRequest req;
    req.Method = c.method;
    req.URL = peer.URL("/x?q=1");
    req.Body = c.body;
    req.Headers = {{"X-One", "1"}, {"X-Empty", ""}};
    auto resp = Do(req);
    ASSERT_TRUE(resp.has_value()) << c.name << ": " << resp.error();
    auto seen = peer.Requests();
    ASSERT_EQ(seen.size(), 1u) << c.name;
    EXPECT_EQ(seen[0].Method, c.method) << c.name;
    EXPECT_EQ(seen[0].Target, "/x?q=1") << c.name;
    EXPECT_EQ(seen[0].Body, c.wantBody) << c.name;
    EXPECT_EQ(seen[0].Header("x-one"), "1") << c.name;
    // A header with an empty value must still be sent, not dropped.
    EXPECT_TRUE(seen[0].Headers.contains("x-empty")) << c.name;
    // With an Expect header the client could wait for an interim reply before sending the body.
    EXPECT_FALSE(seen[0].Headers.contains("expect")) << c.name;
    // The peer's callback gives "answer" for each method, but a response to HEAD carries no body.
    EXPECT_EQ(resp->Body, c.method == "HEAD" ? "" : "answer") << c.name;
  }
}

TEST(Client, CutsTheAnswerAtTheLimit) {
  const std::string big(100000, 'z');
  TestProvider peer([&](const SeenRequest&) { return ProviderAnswer{200, "text/plain", big}; });
  struct Case {
    std::size_t limit;
    bool truncated;
  };
  // Truncated means that bytes were lost, not that the limit was reached: 99999 cuts one byte of
  // the 100000, while a limit of exactly 100000 cuts none.
  for (const auto& c : std::vector<Case>{{10, true}, {99999, true}, {100000, false}, {1 << 20, false}}) {
    ClientRequest req;
    req.URL = peer.URL("/big");
    req.BodyLimit = c.limit;
    auto resp = Do(req);
    ASSERT_TRUE(resp.has_value()) << c.limit << ": " << resp.error();
    EXPECT_EQ(resp->Truncated, c.truncated) << c.limit;
    // substr stops at the end of the string, so a limit above the size compares with the whole
    // body.
    EXPECT_EQ(resp->Body, big.substr(0, c.limit)) << c.limit;
  }
}

TEST(Client, ErrorsNameTheAddressWithoutItsQuery) {
  // A port that was just free: nothing listens there, so the connection is refused.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();
  const std::string base = "http://127.0.0.1:" + std::to_string(port) + "/token";
  struct Case {
    std::string method;
    std::string url;
    std::string wantPrefix;
  };
  // Each URL hides the marker in a query, a fragment or a query followed by a fragment, and the
  // expected address ends before it. The method is written as a word, so POST becomes "Post".
  const std::vector<Case> cases = {
      {"POST", base + "?key=hidden", "Post \"" + base + "\": "},
      {"GET", base + "#frag-hidden", "Get \"" + base + "\": "},
      {"HEAD", base + "?a=hidden#b", "Head \"" + base + "\": "},
  };
  for (const auto& c : cases) {
    ClientRequest req;
    req.Method = c.method;
    req.URL = c.url;
    auto resp = Do(req);
    ASSERT_FALSE(resp.has_value()) << c.url;
    // Only the start is fixed; the reason that follows the address is left open.
    EXPECT_TRUE(resp.error().starts_with(c.wantPrefix)) << resp.error();
    EXPECT_EQ(resp.error().find("hidden"), std::string::npos) << resp.error();
  }
  EXPECT_EQ(RedactURL("https://a.example/p?x=1#y"), "https://a.example/p");
  EXPECT_EQ(RedactURL("https://a.example/p"), "https://a.example/p");
}

TEST(Client, GivesUpAfterTheTotalTimeout) {
  // A peer that takes the connection and never answers.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor acceptor(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = acceptor.local_endpoint().port();
  // Declared outside the thread so that the accepted connection stays open until the test ends.
  // Closing it earlier would make Do fail for another reason than the timeout.
  boost::asio::ip::tcp::socket held(ioc);
  std::thread accepting([&] {
    boost::system::error_code ec;
    acceptor.accept(held, ec);
  });
  ClientRequest req;
  req.URL = "http://127.0.0.1:" + std::to_string(port) + "/slow?secret=1";
  req.Timeout = std::chrono::milliseconds(300);
  auto resp = Do(req);
  // Has to come before the assertions: a failed ASSERT returns at once, and destroying a thread
  // that was not joined terminates the program.
  accepting.join();
  ASSERT_FALSE(resp.has_value());
  EXPECT_NE(resp.error().find("timed out"), std::string::npos) << resp.error();
  EXPECT_EQ(resp.error().find("secret"), std::string::npos) << resp.error();
}

// A TLS peer with a throw-away certificate for localhost.
class ClientTLSTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id in the name keeps test processes that run at the same time out of each
    // other's directory.
    dir_ = new fs::path(fs::temp_directory_path() / ("tessera-client-" + std::to_string(getpid())));
    fs::create_directories(*dir_);
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 "
        "-subj /CN=localhost -addext subjectAltName=DNS:localhost -keyout " +
        (*dir_ / "k.pem").string() + " -out " + (*dir_ / "c.pem").string() + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  void SetUp() override {
    ServerConfig cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.Handler = [](ResponseWriter& w, Request&) {
      w.Header().Set("Content-Type", "text/plain");
      w.Write("secure");
    };
    cfg.CertFile = (*dir_ / "c.pem").string();
    cfg.KeyFile = (*dir_ / "k.pem").string();
    server_ = std::make_unique<Server>(cfg);
    auto started = server_->StartTLS();
    ASSERT_TRUE(started) << started.error();
  }
  void TearDown() override {
    server_->Shutdown();
  }

  [[nodiscard]] std::string url(const std::string& host) const {
    return "https://" + host + ":" + std::to_string(server_->Port()) + "/";
  }

  static fs::path* dir_;
  std::unique_ptr<Server> server_;
};
fs::path* ClientTLSTest::dir_ = nullptr;

TEST_F(ClientTLSTest, VerifiesThePeer) {
  struct Case {
    std::string name;
    std::string host;
    bool withCA;
    bool httpsOnly;
    bool wantOK;
  };
  // The second case leaves out the CA and the third gives it, so the third can fail only because
  // of the host name.
  const std::vector<Case> cases = {
      {"trusted certificate", "localhost", true, true, true},
      {"unknown authority", "localhost", false, false, false},
      {"name not in the certificate", "127.0.0.1", true, false, false},
  };
  for (const auto& c : cases) {
    ClientRequest req;
    req.URL = url(c.host);
    req.HTTPSOnly = c.httpsOnly;
    if (c.withCA) req.CAFile = (*dir_ / "c.pem").string();
    auto resp = Do(req);
    EXPECT_EQ(resp.has_value(), c.wantOK) << c.name << ": " << (resp ? resp->Body : resp.error());
    if (resp) {
      EXPECT_EQ(resp->Body, "secure") << c.name;
      EXPECT_EQ(resp->StatusCode, 200) << c.name;
    }
  }
}

// The refusal comes before any request goes out, so the peer has seen nothing.
TEST(Client, HTTPSOnlyRefusesPlainHTTP) {
  TestProvider peer([](const SeenRequest&) { return ProviderAnswer{200, "text/plain", "x"}; });
  ClientRequest req;
  req.URL = peer.URL("/plain");
  req.HTTPSOnly = true;
  auto resp = Do(req);
  ASSERT_FALSE(resp.has_value());
  EXPECT_TRUE(peer.Requests().empty());
}

}  // namespace
}  // namespace tessera::platform::http
