/*
 * Checks the request log, which writes one line with method, path, address and user agent, a
 * second with the quoted body if there is one, and then calls the handler behind it.
 * recordingHandler stores what reached that handler in a Seen, so a test can compare it with what
 * was logged: passwords are masked in the log but arrive unchanged. FailingBody supplies a body
 * that breaks off while being read. MaskPasswords, which does the masking, is also tested directly
 * on texts.
 */
#include "log/middleware.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "log/capture.hpp"
#include "platform/http/body.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"

namespace tessera::log {
namespace {

namespace http = platform::http;
using testing::LogCapture;

// What the handler behind the request log saw.
struct Seen {
  // Stays false when the middleware answers by itself and does not pass the request on.
  bool called = false;
  std::string body;
  std::string path;
};

// The returned handler keeps a reference to seen, so seen must outlive it.
http::Handler recordingHandler(Seen& seen) {
  return [&seen](http::ResponseWriter& w, http::Request& r) {
    seen.called = true;
    seen.path = r.Url.Path;
    // A missing body leaves seen.body empty, while a failed read leaves a marker, so the two
    // cannot be confused.
    if (r.Body) seen.body = http::ReadAll(*r.Body).value_or("<read failed>");
    w.WriteHeader(204);
  };
}

TEST(RequestLog, Lines) {
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    std::string body;
    std::string userAgent;  // empty: no header
    std::vector<std::string> want;
  };
  // The path is logged decoded and without its query, so %20 appears as a space. The wanted BODY
  // texts are raw strings, so their backslashes are part of the log line. A password that is an
  // object is replaced as a whole: {"x":"deep2"} becomes "***". The binary body needs an explicit
  // length, because its first byte is zero and would end the literal.
  const std::vector<Case> cases = {
      {"get without body",
       "GET",
       "/api/common/WhoAmI",
       "",
       "curl/8.0",
       {"GET /api/common/WhoAmI 192.0.2.1:1234 curl/8.0"}},
      {"no user agent ends with a space", "GET", "/", "", "", {"GET / 192.0.2.1:1234 "}},
      {"decoded path without query",
       "GET",
       "/a%20b/%C3%A9t%C3%A9?token=abc&x=1",
       "",
       "ua",
       {"GET /a b/\xc3\xa9t\xc3\xa9 192.0.2.1:1234 ua"}},
      {"json password masked at any depth",
       "POST",
       "/Login",
       R"({"login":"admin","password":"hunter2","more":{"list":[{"Password":"deep1"},{"password":{"x":"deep2"}}]}})",
       "ua",
       {"POST /Login 192.0.2.1:1234 ua",
        R"(BODY : "{\"login\":\"admin\",\"password\":\"***\",\"more\":{\"list\":[{\"Password\":\"***\"},{\"password\":\"***\"}]}}")"}},
      {"json followed by more text",
       "POST",
       "/Login",
       "{\"password\":\"p1\"}\n{\"password\":\"p2\"} trailing",
       "ua",
       {"POST /Login 192.0.2.1:1234 ua",
        R"(BODY : "{\"password\":\"***\"}\n{\"password\":\"***\"} trailing")"}},
      {"newline and tab quoted on one line",
       "PUT",
       "/x",
       "a\tb\nc \"q\" \\",
       "ua",
       {"PUT /x 192.0.2.1:1234 ua", R"(BODY : "a\tb\nc \"q\" \\")"}},
      {"binary body escaped",
       "POST",
       "/x",
       std::string("\x00\xff\x7f", 3),
       "ua",
       {"POST /x 192.0.2.1:1234 ua", R"(BODY : "\x00\xff\x7f")"}},
      {"form body is masked too",
       "POST",
       "/x",
       "login=a&password=b",
       "ua",
       {"POST /x 192.0.2.1:1234 ua", R"(BODY : "login=a&password=***")"}},
      {"text without a password is logged as it is",
       "POST",
       "/x",
       "plain text",
       "ua",
       {"POST /x 192.0.2.1:1234 ua", R"(BODY : "plain text")"}},
  };
  for (const auto& c : cases) {
    LogCapture cap;
    Seen seen;
    auto h = Middleware(recordingHandler(seen));
    auto req = http::NewRequest(c.method, c.target, c.body);
    // An empty value means no header at all, rather than a header with an empty value.
    if (!c.userAgent.empty()) req.Header.Set("User-Agent", c.userAgent);
    http::ResponseRecorder w;
    h(w, req);
    EXPECT_EQ(cap.Lines(), c.want) << c.name;
    EXPECT_TRUE(seen.called) << c.name;
    // The handler gets the body exactly as sent, passwords included.
    EXPECT_EQ(seen.body, c.body) << c.name;
    EXPECT_EQ(w.Code, 204) << c.name;
  }
}

// A body whose connection fails after some bytes.
class FailingBody final : public http::Body {
 public:
  // The first call with room gives one byte and later calls fail, so the error comes after part of
  // the body has arrived. A call with n == 0 fails without using up that byte.
  std::expected<std::size_t, std::string> Read(char* dst, std::size_t n) override {
    if (!sent_ && n > 0) {
      sent_ = true;
      dst[0] = 'x';
      return 1;
    }
    return std::unexpected(std::string("connection reset by peer"));
  }

 private:
  bool sent_ = false;
};

// When the body cannot be read, the client gets the error with status 500 and the handler is not
// called. The error line is the only one logged: neither the request line nor the byte already
// read appears.
TEST(RequestLog, BodyReadErrorAnswers500AndStops) {
  LogCapture cap;
  Seen seen;
  auto h = Middleware(recordingHandler(seen));
  auto req = http::NewRequest("POST", "/api/x");
  req.Body = std::make_shared<FailingBody>();
  http::ResponseRecorder w;
  h(w, req);
  EXPECT_FALSE(seen.called);
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(w.Body, "connection reset by peer\n");
  EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{"Body error : connection reset by peer"});
}

TEST(RequestLog, RequestWithoutBodyObjectIsLoggedAndPassed) {
  LogCapture cap;
  Seen seen;
  auto h = Middleware(recordingHandler(seen));
  auto req = http::NewRequest("GET", "/");
  // A null body is different from an empty one: the middleware must not dereference it, and no
  // BODY line follows.
  req.Body.reset();
  req.RemoteAddr = "[2001:db8::1]:443";
  http::ResponseRecorder w;
  h(w, req);
  EXPECT_TRUE(seen.called);
  EXPECT_EQ(seen.body, "");
  EXPECT_EQ(cap.Lines(), std::vector<std::string>{"GET / [2001:db8::1]:443 "});
}

TEST(MaskPasswords, Forms) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"not json", "hello", "hello"},
      {"truncated json", R"({"password":"x")", R"({"password":"***")"},
      {"truncated json, value cut", R"({"login":"a", "Password" : "hunt)", R"({"login":"a", "Password" : "***)"},
      {"escaped quote inside", R"({"password":"a\"b","x":)", R"({"password":"***","x":)"},
      {"form body", "login=ann&password=hunter2&next=%2F", "login=ann&password=***&next=%2F"},
      {"form body, last", "password=p%40ss", "password=***"},
      {"word without value kept", "forgot my password again", "forgot my password again"},
      {"no password keeps its text", R"({ "login": "a", "n": 1.50 })", R"({ "login": "a", "n": 1.50 })"},
      {"masked value re-serialised", R"({ "password": "a", "n": 1.5 })", R"({"password":"***","n":1.5E0})"},
      {"top-level array", R"([{"password":1},{"a":{"password":null}},"password"])",
       R"([{"password":"***"},{"a":{"password":"***"}},"password"])"},
      {"letter case", R"({"PASSWORD":"a","PassWord":"b"})", R"({"PASSWORD":"***","PassWord":"***"})"},
      {"similar names kept", R"({"passwords":"a","password_hint":"b"})",
       R"({"passwords":"a","password_hint":"b"})"},
      {"escaped member name", R"({"pass\u0077ord":"a"})", R"({"password":"***"})"},
      {"whitespace around kept", " \n{ \"password\" : \"a\" } \n", " \n{\"password\":\"***\"} \n"},
      {"scalar json", "42", "42"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskPasswords(c.in), c.want) << c.name;
}

// The password sits inside 200 arrays. Input and expected text differ only in the masked value, so
// the brackets on both sides must survive too.
TEST(MaskPasswords, DeepNestingIsStillMasked) {
  std::string in, want;
  for (int i = 0; i < 200; i++) in += "[";
  want = in;
  in += R"({"password":"secret"})";
  want += R"({"password":"***"})";
  // The comma operator makes both appends part of the loop body, so the two texts get the same
  // number of closing brackets.
  for (int i = 0; i < 200; i++) in += "]", want += "]";
  EXPECT_EQ(MaskPasswords(in), want);
}

TEST(RequestLog, ConcurrentRequestsGiveWholeLines) {
  LogCapture cap;
  Seen unused;
  // All threads share this one handler, while each request has its own recorder.
  auto h = Middleware([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(200); });
  constexpr int kThreads = 6, kRequests = 100;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRequests; i++) {
        // Each thread sends one letter 500 times, so a line mixed from two requests would contain
        // two letters.
        auto req =
            http::NewRequest("POST", "/t" + std::to_string(t), std::string(500, static_cast<char>('a' + t)));
        http::ResponseRecorder w;
        h(w, req);
      }
    });
  }
  for (auto& th : threads) th.join();
  auto lines = cap.Lines();
  // Each request gives a request line and a BODY line: 2 * 6 * 100 = 1200.
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(2 * kThreads * kRequests));
  for (const auto& l : lines) {
    if (l.starts_with("POST /t")) {
      // Thread numbers have one digit, so each request line is as long as the one for /t0. The
      // final space is there because no user agent is set.
      EXPECT_EQ(l.size(), std::string("POST /t0 192.0.2.1:1234 ").size()) << l;
    } else {
      ASSERT_TRUE(l.starts_with("BODY : \"")) << l;
      // The start, BODY : ", takes eight characters, so index 8 is the first one of the body.
      char ch = l[8];
      EXPECT_EQ(l, "BODY : \"" + std::string(500, ch) + "\"");
    }
  }
}

}  // namespace
}  // namespace tessera::log
