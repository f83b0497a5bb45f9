#include "mocks/mocks.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"
#include "platform/http/server.hpp"

namespace tessera::mocks {
namespace {

// The tabs and line breaks are part of the expected answer. Bodies are compared byte for byte, so
// reformatting this text breaks the tests even though the JSON would mean the same.
const std::string userJson =
    "{\n\t\t\t\"displayName\": \"Us ER\",\n\t\t\t\"memberOf\": [\n\t\t\t\t\"CN=USERS\",\n\t\t\t\t\"CN=OTHER_"
    "GROUP\"\n\t\t\t],\n\t\t\t\"id\": \"1000\",\n\t\t\t\"login\": \"USER\"\n\t\t}";
const std::string adminJson =
    "{\n\t\t\t\"displayName\": \"Ad MIN\",\n\t\t\t\"memberOf\": "
    "[\n\t\t\t\t\"CN=ADMINS\",\n\t\t\t\t\"CN=OTHER_"
    "GROUP\"\n\t\t\t],\n\t\t\t\"id\": \"1\",\n\t\t\t\"login\": \"ADMIN\"\n\t\t}";
const std::string apiJson = "{\n\t\t\t\t\"foo\": \"bar\",\n\t\t\t\t\"bar\": \"foo\"\n\t\t\t}";
const std::string tokenForm = "access_token=dummyauth&scope=user&token_type=bearer";

// Runs one request through the router on the calling thread and returns the recorder, so the
// answer is complete when this returns.
http::ResponseRecorder serve(const std::shared_ptr<http::ServeMux>& mux, const std::string& method,
                             const std::string& target, const std::string& body = {}) {
  http::ResponseRecorder w;
  auto r = http::NewRequest(method, target, body);
  mux->ServeHTTP(w, r);
  return w;
}

// Guards the expected texts themselves against a slip in their escapes. The 51 bytes of tokenForm
// are also the Content-Length that the socket test looks for.
TEST(MockOAuth2, FixedTextsHaveTheirExactSizes) {
  EXPECT_EQ(userJson.size(), 128u);
  EXPECT_EQ(adminJson.size(), 128u);
  EXPECT_EQ(apiJson.size(), 41u);
  EXPECT_EQ(tokenForm.size(), 51u);
}

TEST(MockOAuth2, AuthorizationRedirects) {
  struct Case {
    std::string name;
    std::string target;
    std::string wantLocation;
  };
  // Query values are decoded on input and then pasted into Location without encoding: "a%3D%3D"
  // arrives as "a==" and leaves as "a==". The text "?state=" is appended whatever the callback
  // holds, so one that already has "?x=1" ends up with a second question mark. Without a
  // redirect_uri just "?state=s&code=sham_auth" remains, which is resolved to
  // "/?state=s&code=sham_auth".
  const std::vector<Case> cases = {
      {"callback and state", "/auth?redirect_uri=https://app.example/OAuth2Callback&state=abc",
       "https://app.example/OAuth2Callback?state=abc&code=sham_auth"},
      {"values copied unescaped", "/auth?redirect_uri=https%3A%2F%2Fapp.example%2Fcb&state=a%3D%3D&scope=x+y",
       "https://app.example/cb?state=a==&code=sham_auth"},
      {"no redirect_uri resolves against the mock's root", "/auth?state=s", "/?state=s&code=sham_auth"},
      {"redirect_uri with a query is not repaired",
       "/auth?redirect_uri=https%3A%2F%2Fa.example%2Fcb%3Fx%3D1&state=s",
       "https://a.example/cb?x=1?state=s&code=sham_auth"},
      {"wrong state", "/auth-wrong-state?redirect_uri=https://app.example/cb&state=real",
       "https://app.example/cb?state=x-bogus-nonces&code=sham_auth"},
  };
  auto mux = CreateMockOAuth2();
  for (const auto& c : cases) {
    auto w = serve(mux, "GET", c.target);
    EXPECT_EQ(w.Code, 302) << c.name;
    EXPECT_EQ(w.SentHeader.Get("Location"), c.wantLocation) << c.name;
  }
}

TEST(MockOAuth2, FixedAnswersForAnyMethod) {
  struct Case {
    std::string path;
    std::string wantType;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {"/token", "application/x-www-form-urlencoded", tokenForm},
      {"/userinfo", "application/json", userJson},
      {"/admininfo", "application/json", adminJson},
      {"/logout", "text/plain; charset=utf-8", "Logout OK"},
  };
  auto mux = CreateMockOAuth2();
  for (const auto& c : cases) {
    // The query, the method and the form body sent with POST all vary or carry dummy values, and
    // none of them may change the answer.
    for (const std::string method : {"GET", "POST", "PUT", "DELETE"}) {
      auto w = serve(mux, method, c.path + "?access_token=whatever",
                     method == "POST" ? "client_id=x&client_secret=y&code=z" : "");
      EXPECT_EQ(w.Code, 200) << method << " " << c.path;
      EXPECT_EQ(w.SentHeader.Get("Content-Type"), c.wantType) << method << " " << c.path;
      EXPECT_EQ(w.Body, c.wantBody) << method << " " << c.path;
    }
  }
}

TEST(MockOAuth2, OnlyExactPaths) {
  auto mux = CreateMockOAuth2();
  // Covers a path below a known one, a trailing slash, the root, a longer name and a different
  // case. Each must give 404, so routes match neither by prefix nor without regard to case.
  for (const std::string path : {"/auth/x", "/userinfo/", "/", "/tokens", "/Token"}) {
    auto w = serve(mux, "GET", path);
    EXPECT_EQ(w.Code, 404) << path;
    EXPECT_EQ(w.Body, "404 page not found\n") << path;
  }
}

// The hostname and port settings live outside the fixture and would carry over into later tests.
// The hostname is saved and restored, while the port is simply emptied.
class MockAPITest : public ::testing::Test {
 protected:
  void SetUp() override { savedHost = hostname; }
  void TearDown() override {
    hostname = savedHost;
    port.clear();
  }
  std::string savedHost;
};

TEST_F(MockAPITest, EveryPathAndMethodWithCors) {
  // Hostname and Init must be set before CreateMockAPI, because the router fixes its origin when
  // it is built. The second pair of values below would show up in the answers if it were read per
  // request.
  hostname = "app.example";
  Init(443);
  auto mux = CreateMockAPI();
  // Changes after the router is built do not reach it.
  hostname = "later.example";
  Init(1);
  for (const std::string method : {"GET", "POST", "OPTIONS", "PROPFIND"}) {
    for (const std::string path : {"/", "/any/path", "/api/x?y=1"}) {
      auto w = serve(mux, method, path);
      const auto& h = w.SentHeader;
      EXPECT_EQ(w.Code, 200) << method << " " << path;
      EXPECT_EQ(h.Get("Access-Control-Allow-Origin"), "https://static.app.example:443")
          << method << " " << path;
      EXPECT_EQ(h.Get("Access-Control-Allow-Methods"),
                "POST, GET, OPTIONS, PUT, DELETE, PROPFIND, MKCOL, MOVE, COPY");
      EXPECT_EQ(h.Get("Access-Control-Allow-Headers"),
                "Accept, Content-Type, Content-Length, Accept-Encoding, XSRF-TOKEN, Authorization, Depth, "
                "Destination");
      EXPECT_EQ(h.Get("Access-Control-Allow-Credentials"), "true");
      EXPECT_EQ(h.Get("Content-Type"), "application/json");
      EXPECT_EQ(w.Body, apiJson) << method << " " << path;
    }
  }
  // The CORS headers come first, then the content type.
  auto w = serve(mux, "GET", "/");
  std::vector<std::string> names;
  for (const auto& [name, value] : w.SentHeader.Fields()) names.push_back(name);
  const std::vector<std::string> want = {"Access-Control-Allow-Origin", "Access-Control-Allow-Methods",
                                         "Access-Control-Allow-Headers", "Access-Control-Allow-Credentials",
                                         "Content-Type"};
  EXPECT_EQ(names, want);
}

// An empty hostname is not treated specially: the dot after "static" stays and the port follows it
// directly.
TEST_F(MockAPITest, EmptyHostname) {
  hostname = "";
  Init(8443);
  auto w = serve(CreateMockAPI(), "GET", "/");
  EXPECT_EQ(w.SentHeader.Get("Access-Control-Allow-Origin"), "https://static.:8443");
}

// Runs a router on a loopback port for the life of the test.
class LiveServer {
 public:
  explicit LiveServer(std::shared_ptr<http::ServeMux> mux) : mux_(std::move(mux)) {
    http::ServerConfig cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.Handler = mux_->AsHandler();
    server_ = std::make_unique<http::Server>(cfg);
    if (auto started = server_->Start(); !started) ADD_FAILURE() << started.error();
  }
  ~LiveServer() {
    server_->Shutdown();
  }
  [[nodiscard]] std::string URL(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(server_->Port()) + path;
  }

 private:
  std::shared_ptr<http::ServeMux> mux_;
  std::unique_ptr<http::Server> server_;
};

// Runs a shell command and returns its standard output. The exit status is dropped when pclose
// runs as the deleter, so a failing command shows only through its output.
std::string run(const std::string& cmd) {
  std::string out;
  std::unique_ptr<FILE, decltype(&pclose)> p(popen(cmd.c_str(), "r"), pclose);
  std::array<char, 4096> buf{};
  // Exactly n bytes are appended per read, as the buffer is not null-terminated and the last read
  // is usually short. A count of 0 ends the loop.
  for (std::size_t n; (n = fread(buf.data(), 1, buf.size(), p.get())) > 0;) out.append(buf.data(), n);
  return out;
}

// Needs curl on the path. The URLs sit in single quotes so that the shell does not take the &
// between query parameters as its own operator.
TEST(MockOAuth2, OverRealSockets) {
  LiveServer s(CreateMockOAuth2());
  // Headers and body exactly as a client receives them.
  const std::string token = run("curl -s -i -X POST --data 'code=x' '" + s.URL("/token") + "'");
  EXPECT_NE(token.find("HTTP/1.1 200 OK\r\n"), std::string::npos) << token;
  EXPECT_NE(token.find("Content-Type: application/x-www-form-urlencoded\r\n"), std::string::npos) << token;
  EXPECT_NE(token.find("Content-Length: 51\r\n"), std::string::npos) << token;
  // Matching the blank line together with the body at the very end shows that nothing precedes or
  // follows the body.
  EXPECT_TRUE(token.ends_with("\r\n\r\n" + tokenForm)) << token;

  const std::string user = run("curl -s '" + s.URL("/userinfo") + "'");
  EXPECT_EQ(user, userJson);

  const std::string logout = run("curl -s -i '" + s.URL("/logout") + "'");
  EXPECT_NE(logout.find("Content-Type: text/plain; charset=utf-8\r\n"), std::string::npos) << logout;
  EXPECT_TRUE(logout.ends_with("\r\n\r\nLogout OK")) << logout;

  // Without -L curl does not follow the redirect, so nothing needs to listen on port 1. It prints
  // the status and the target it would have gone to.
  const std::string auth = run("curl -s -o /dev/null -w '%{http_code} %{redirect_url}' '" +
                               s.URL("/auth?redirect_uri=http://127.0.0.1:1/cb&state=st") + "'");
  EXPECT_EQ(auth, "302 http://127.0.0.1:1/cb?state=st&code=sham_auth");
}

}  // namespace
}  // namespace tessera::mocks
