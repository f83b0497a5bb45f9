// Attacks over real sockets that the server withstands: password guessing,
// oversized and expanding bodies, HTTP/2 floods and bombs. Each runs against
// the real binary in production mode on its own certificate.

#include "e2e/hostile.hpp"

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "e2e/users_fixture.hpp"
#include "platform/http/http2_client.hpp"

namespace tessera::e2e {
namespace {

using namespace hostile;
using platform::http::h2test::H2Response;
using users::AdminPassword;

std::string credentials(const std::string& login, const std::string& password) {
  return R"({"login":")" + login + R"(","password":")" + password + R"("})";
}

Response signInFrom(int port, const std::string& address, const std::string& login,
                    const std::string& password, Proto proto = Proto::Http1) {
  Request req;
  req.method = "POST";
  req.path = "/Login";
  req.body = credentials(login, password);
  req.proto = proto;
  req.localAddress = address;
  return Do(port, req);
}

// Production mode with the seeded users; the first sign-in makes the store.
std::unique_ptr<ProductionServer> seededServer(Env env) {
  auto s = std::make_unique<ProductionServer>(std::move(env));
  auto r = users::call(s->port(), "POST", "/Login", nullptr, credentials("nobody", "x"));
  EXPECT_EQ(r.status, 403) << r.body;
  users::seedUsers(s->dir.Path() / "data" / "users.db");
  return s;
}

// A server with the throttle's default settings (5 failures, first block 60 s).
class SignInThrottle : public ::testing::Test {
 protected:
  void SetUp() override { server_ = seededServer(Env{{"LOGIN_MAX_FAILURES", "5"}}); }
  int port() const { return server_->port(); }
  std::unique_ptr<ProductionServer> server_;
};

// The answer a blocked client gets: 429 and how long to wait.
void expectThrottled(const Response& r, const std::string& what) {
  EXPECT_EQ(r.status, 429) << what << ": " << r.body;
  const auto retry = r.Header("Retry-After");
  ASSERT_TRUE(retry.has_value()) << what;
  const int seconds = std::stoi(*retry);
  EXPECT_GT(seconds, 0) << what;
  EXPECT_LE(seconds, 60) << what;
  EXPECT_FALSE(r.Has("Set-Cookie")) << what;
}

TEST_F(SignInThrottle, FiveFailuresFromOneAddressBlockItForEveryLogin) {
  // The startup request of the fixture failed from 127.0.0.1; use other addresses.
  for (int i = 0; i < 5; ++i) {
    auto r = signInFrom(port(), "127.0.1.1", "guess" + std::to_string(i), "x");
    EXPECT_EQ(r.status, 403) << i << " " << r.error;
  }
  // Even the right password of an administrator, over either protocol.
  for (Proto proto : {Proto::Http1, Proto::Http2})
    expectThrottled(signInFrom(port(), "127.0.1.1", "admin", AdminPassword, proto), ProtoName(proto));
  // Another address is not concerned, nor are the logins that were guessed at.
  EXPECT_EQ(signInFrom(port(), "127.0.1.2", "admin", AdminPassword).status, 200);
}

TEST_F(SignInThrottle, FiveFailuresOfOneLoginBlockItFromEveryAddress) {
  for (int i = 0; i < 5; ++i) {
    auto r = signInFrom(port(), "127.0.2." + std::to_string(i + 1), "admin", "wrong");
    EXPECT_EQ(r.status, 403) << i << " " << r.error;
  }
  // Administrators are not exempt: the right password from a fresh address is refused too.
  expectThrottled(signInFrom(port(), "127.0.2.100", "admin", AdminPassword), "admin");
  EXPECT_EQ(signInFrom(port(), "127.0.2.100", "client", AdminPassword).status, 200);
  EXPECT_TRUE(server_->started.process.WaitForStdout("| admin | Login throttled | 127.0.2.100:"))
      << server_->started.process.Stdout();
}

TEST_F(SignInThrottle, ASuccessResetsTheLoginsCount) {
  for (int i = 0; i < 4; ++i) EXPECT_EQ(signInFrom(port(), "127.0.3.1", "client", "wrong").status, 403);
  EXPECT_EQ(signInFrom(port(), "127.0.3.2", "client", AdminPassword).status, 200);
  // Four more and a fifth, each from a new address: all plain refusals, as the
  // count started again after the success. Without the reset the second would be 429.
  for (int i = 0; i < 5; ++i)
    EXPECT_EQ(signInFrom(port(), "127.0.3." + std::to_string(10 + i), "client", "wrong").status, 403) << i;
  expectThrottled(signInFrom(port(), "127.0.3.20", "client", AdminPassword), "after five more");
}

TEST_F(SignInThrottle, BlockedAttemptsNeverReachTheStore) {
  for (int i = 0; i < 5; ++i) EXPECT_EQ(signInFrom(port(), "127.0.4.1", "admin", "wrong").status, 403);
  const std::size_t before = server_->started.process.Stdout().size();
  for (int i = 0; i < 20; ++i) expectThrottled(signInFrom(port(), "127.0.4.1", "admin", "wrong"), "blocked");
  // No comparison ran: no further "Login failure" line was written.
  const std::string after = server_->started.process.Stdout().substr(before);
  EXPECT_EQ(after.find("Login failure"), std::string::npos) << after;
}

// Bodies: a seeded server whose throttle stays out of the way, set up for the
// OAuth2 sign-in (no provider is reached: the callback's body is refused first).
class BodyCaps : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto env = std::map<std::string, std::string>{{"REDIRECT_URL", "https://localhost/OAuth2Callback"},
                                                  {"CLIENT_ID", "tessera"},
                                                  {"CLIENT_SECRET", "s3cret"},
                                                  {"AUTH_URL", "http://localhost:8090/auth"},
                                                  {"TOKEN_URL", "http://localhost:8090/token"},
                                                  {"USERINFO_URL", "http://localhost:8090/admininfo"}};
    // Sixteen bombs at once from one address: above the small cap of the attack server.
    env["MAX_CONNS_PER_IP"] = "64";
    env["LOGIN_MAX_FAILURES"] = "100000";
    server = seededServer(env).release();
    admin = new users::Session(users::signIn(server->port(), "admin", AdminPassword));
  }
  static void TearDownTestSuite() {
    delete admin;
    delete server;
  }
  static int port() { return server->port(); }

  // The oauth2_state cookie that a callback must carry to get to its body.
  static std::string stateCookie() {
    Request login;
    login.path = "/OAuth2Login";
    auto r = Do(port(), login);
    return "oauth2_state=" + CookieValue(SetCookie(r, "oauth2_state"));
  }

  static inline ProductionServer* server = nullptr;
  static inline users::Session* admin = nullptr;
};

std::string arrayOfOnes(std::size_t bytes) {
  std::string s = "[1";
  while (s.size() + 3 < bytes) s += ",1";
  return s + "]";
}

struct Endpoint {
  std::string name, method, path;
  bool asAdmin;
  std::string contentType = "application/json";
};

const std::vector<Endpoint>& capped() {
  static const std::vector<Endpoint> e = {
      {"sign-in", "POST", "/Login", false},
      {"add a user", "POST", "/api/admin/users/", true},
      {"update a user", "PUT", "/api/admin/users/2", true},
      {"share", "POST", "/api/common/Share", true},
      {"OAuth2 callback form", "POST", "/OAuth2Callback", false, "application/x-www-form-urlencoded"},
  };
  return e;
}

Response send(int port, const Endpoint& e, const users::Session* s, std::string body, Proto proto,
              std::vector<std::pair<std::string, std::string>> headers = {}) {
  headers.emplace_back("Content-Type", e.contentType);
  return users::call(port, e.method, e.path, e.asAdmin ? s : nullptr, std::move(body), proto,
                     std::move(headers));
}

// An HTTP/2 upload with nghttp2 itself: curl reports the stream reset that
// rightly follows an early answer as a failure of its own.
H2Response h2Send(int port, const Endpoint& e, const users::Session* s, std::string body,
                  std::vector<std::pair<std::string, std::string>> headers = {}) {
  platform::http::h2test::H2Client c(port);
  headers.emplace_back("content-type", e.contentType);
  if (e.asAdmin) {
    headers.emplace_back("cookie", s->cookie);
    headers.emplace_back("xsrf-token", s->xsrf);
  }
  const auto id = c.Submit(e.method, e.path, std::move(headers), "localhost", std::move(body));
  c.Wait(id);
  return c.Response(id);
}

// The head of a request to e over a raw HTTP/1.1 connection.
std::string headOf(const Endpoint& e, const users::Session* s, const std::string& cookie,
                   const std::string& framing) {
  std::string head = e.method + " " + e.path +
                     " HTTP/1.1\r\nHost: localhost\r\nContent-Type: " + e.contentType + "\r\n" + framing;
  if (e.asAdmin) head += "Cookie: " + s->cookie + "\r\nXSRF-TOKEN: " + s->xsrf + "\r\n";
  if (!cookie.empty()) head += "Cookie: " + cookie + "\r\n";
  return head + "\r\n";
}

TEST_F(BodyCaps, BodiesPastOneMebibyteGet413) {
  const std::size_t cap = 1 << 20;
  for (const auto& e : capped()) {
    const std::string cookie = e.path == "/OAuth2Callback" ? stateCookie() : "";
    {
      // Announced (200 MB): refused before the body is sent, so a client
      // that waits for "100 Continue" never sends it.
      RawConn c(port());
      ASSERT_TRUE(c.Ok());
      ASSERT_TRUE(c.Send(headOf(e, admin, cookie, "Content-Length: 200000000\r\nExpect: 100-continue\r\n")));
      const std::string answer = c.ReadAnswer();
      EXPECT_EQ(StatusOf(answer), 413) << e.name << ": " << answer.substr(0, 200);
      EXPECT_TRUE(answer.ends_with("\r\n\r\nhttp: request body too large\n")) << e.name;
      EXPECT_EQ(HeaderOf(answer, "Connection"), "close") << e.name;
    }
    {
      // Length unknown in advance: one chunk a byte longer than the cap.
      RawConn c(port());
      ASSERT_TRUE(c.Ok());
      ASSERT_TRUE(c.Send(headOf(e, admin, cookie, "Transfer-Encoding: chunked\r\n")));
      std::ostringstream size;
      size << std::hex << cap + 1;
      ASSERT_TRUE(c.Send(size.str() + "\r\n" + std::string(cap + 1, ' ') + "\r\n"));
      const std::string answer = c.ReadAnswer();
      EXPECT_EQ(StatusOf(answer), 413) << e.name << " chunked: " << answer.substr(0, 200);
    }
    std::vector<std::pair<std::string, std::string>> extra;
    if (!cookie.empty()) extra.emplace_back("cookie", cookie);
    auto h2 = h2Send(port(), e, admin, std::string(cap + 1, ' '), extra);
    EXPECT_EQ(h2.status, 413) << e.name << " over HTTP/2";
    EXPECT_EQ(h2.body, "http: request body too large\n") << e.name << " over HTTP/2";
  }
  // One mebibyte of white space around a valid record is still taken.
  std::string fits = credentials("admin", "wrong");
  fits += std::string((1 << 20) - fits.size(), ' ');
  EXPECT_EQ(users::call(port(), "POST", "/Login", nullptr, fits).status, 403);
}

TEST_F(BodyCaps, JsonBombsWithinTheCapGet413AndMemoryStaysFlat) {
  const std::vector<std::pair<std::string, std::string>> bombs = {
      {"array of ones", arrayOfOnes((1 << 20) - 16)},
      {"deep nesting", std::string(100000, '[') + std::string(100000, ']')},
      {"many members",
       [] {
         std::string s = "{";
         for (int i = 0; i < 60000; ++i) s += (i ? ",\"" : "\"") + std::to_string(i) + "\":0";
         return s + "}";
       }()},
  };
  const Usage before = server->usage();
  for (const auto& [name, bomb] : bombs) {
    for (const auto& e : capped()) {
      if (e.contentType != "application/json") continue;
      for (Proto proto : {Proto::Http1, Proto::Http2}) {
        auto r = send(port(), e, admin, bomb, proto);
        EXPECT_EQ(r.status, 413) << name << " to " << e.name << " " << ProtoName(proto) << ": " << r.body;
      }
    }
  }
  // Sixteen at once: before the limits one such body cost some 17 times its size.
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] { (void)users::call(port(), "POST", "/Login", nullptr, bombs[0].second); });
  for (auto& t : threads) t.join();
  const Usage after = server->usage();
  // Generous: sixteen buffered bodies and their bounded trees are a few tens of MiB.
  if (!Sanitized()) {
    EXPECT_LT(after.peakRssKiB - before.rssKiB, 200 * 1024) << "peak " << after.peakRssKiB << " KiB";
  }
  EXPECT_EQ(users::call(port(), "GET", "/api/admin/users/", admin).status, 200);
}

TEST_F(BodyCaps, TheDataApiIsNotCapped) {
  const std::string big(3 << 20, 'x');
  EXPECT_EQ(users::call(port(), "POST", "/api/data", nullptr, big).status, 200);
  EXPECT_EQ(h2Send(port(), {"data", "POST", "/api/data", false}, nullptr, big).status, 200);
}

// Frame-level abuse, each on its own connection: the server must stay
// bounded (it ends the connection or keeps up) and others stay served.
TEST(Http2Abuse, FloodsAndBombsLeaveTheServerBoundedAndOthersServed) {
  ProductionServer server(Env{{"MAX_CONNS_PER_IP", "64"}});
  struct Case {
    std::string name;
    std::function<std::string()> bytes;  // sent after the session's preface and SETTINGS
  };
  const auto repeat = [](const std::string& frame, int n) {
    std::string out;
    out.reserve(frame.size() * n);
    for (int i = 0; i < n; ++i) out += frame;
    return out;
  };
  const std::vector<Case> cases = {
      {"SETTINGS flood", [&] { return repeat(Frame(0x4, 0, 0, std::string(6, '\0')), 100000); }},
      {"PING flood, acknowledgements never read",
       [&] { return repeat(Frame(0x6, 0, 0, std::string(8, 'p')), 100000); }},
      {"CONTINUATION without end",
       [&] {
         return Frame(0x1, 0, 1, RequestHeaders("GET", "/")) +
                repeat(Frame(0x9, 0, 1, LiteralHeaders({{"x-c", std::string(100, 'c')}})), 20000);
       }},
      {"HPACK table bomb",
       [&] {
         // Each field is added to the table (literal with incremental indexing), then referenced many times.
         std::string block = RequestHeaders("GET", "/");
         block += '\x40';
         block += static_cast<char>(3);
         block += "x-b";
         block += static_cast<char>(100);
         block += std::string(100, 'b');
         for (int i = 0; i < 16000; ++i) block += '\xbe';  // index 62: the field just added
         std::string out;
         for (std::uint32_t id = 1; id < 400; id += 2) out += Frame(0x1, 0x5, id, block);
         return out;
       }},
      {"more streams than allowed",
       [&] {
         std::string out;
         const std::string block = LiteralHeaders({{":method", "POST"},
                                                   {":scheme", "https"},
                                                   {":path", "/Login"},
                                                   {":authority", "localhost"},
                                                   {"content-length", "100"}});
         for (std::uint32_t id = 1; id < 2000 * 2; id += 2) out += Frame(0x1, 0x4, id, block);
         return out;
       }},
      {"WINDOW_UPDATE and PRIORITY flood",
       [&] {
         std::string wu = Frame(0x8, 0, 0, std::string("\0\0\0\1", 4));
         std::string pr = Frame(0x2, 0, 3, std::string("\0\0\0\1\x10", 5));
         return repeat(wu + pr, 50000);
       }},
  };
  const Usage before = server.usage();
  for (const auto& c : cases) {
    Probe probe(server.port());
    H2Attacker a(server.port(), H2Attacker::Options{AttackerAddress(0)});
    ASSERT_TRUE(a.Ok()) << c.name;
    a.SendRaw(c.bytes());
    a.Drain(2s);
    std::this_thread::sleep_for(500ms);  // the probe goes on a little after the attack connection ended
    ExpectServed(probe, c.name);
    const Usage during = server.usage();
    if (!Sanitized()) {
      EXPECT_LT(during.rssKiB - before.rssKiB, 150 * 1024) << c.name << ": rss " << during.rssKiB << " KiB";
    }
    std::printf("[ usage    ] %s: rss %ld MiB, connection %s\n", c.name.c_str(), during.rssKiB / 1024,
                a.Closed() ? "closed by the server" : "still open");
    ASSERT_TRUE(server.running()) << c.name;
  }
}

}  // namespace
}  // namespace tessera::e2e
