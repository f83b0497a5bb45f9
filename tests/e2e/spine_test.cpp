// The process, the route table and the request log, seen from outside.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

#include "e2e/support.hpp"

namespace tessera::e2e {
namespace {

// True only when all five headers are there. A check for false therefore passes as soon as one of
// them is missing.
bool hasSecurityHeaders(const Response& r) {
  return r.Has("strict-transport-security") && r.Has("content-security-policy") &&
         r.Has("x-xss-protection") && r.Has("referrer-policy") &&
         r.Header("x-content-type-options") == "nosniff";
}

// Both protocols run against one server, started once for the suite. HOSTNAME is set to localhost,
// which is what makes requests for other hosts fail in the table below.
class Routing : public ::testing::TestWithParam<Proto> {
 protected:
  static void SetUpTestSuite() { server_ = new DebugServer(Env{{"HOSTNAME", "localhost"}}); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  static DebugServer* server_;
};

DebugServer* Routing::server_ = nullptr;

TEST_P(Routing, RouteTable) {
  struct Case {
    std::string name;
    std::string method;
    std::string host;
    std::string path;
    long wantStatus;
    std::string wantLocation;  // empty: no check
    // False for answers given before the request reaches the handler that sets the headers: the
    // redirect to a cleaned path and the 404 for a foreign host.
    bool wantSecurity;
  };
  // One redirect mends one thing. "/x/../api?b=1" is sent to "/api?b=1", still without the final
  // slash, which a further redirect would add as in the "api without slash" row. The host is
  // compared with case, so LOCALHOST gets 404, and a path that no other route claims, such as
  // /users/42, loads the application.
  const std::vector<Case> cases = {
      {"data API root", "GET", "localhost", "/api/", 200, "", true},
      {"data API below", "GET", "localhost", "/api/items/7", 200, "", true},
      {"api without slash", "GET", "localhost", "/api", 301, "/api/", true},
      {"common without slash", "GET", "localhost", "/api/common", 301, "/api/common/", true},
      {"admin without slash", "GET", "localhost", "/api/admin", 301, "/api/admin/", true},
      // The outer router cleans the path, before the security headers are set.
      {"dot-dot cleaned before any handler", "GET", "localhost", "/a/../api/", 301, "/api/", false},
      {"query kept on clean redirect", "GET", "localhost", "/x/../api?b=1", 301, "/api?b=1", false},
      {"WhoAmI is guarded", "GET", "localhost", "/api/common/WhoAmI", 401, "", true},
      {"WhoAmI with slash is the common subtree, guarded", "GET", "localhost", "/api/common/WhoAmI/", 401, "",
       true},
      {"admin subtree guarded", "GET", "localhost", "/api/admin/users/", 401, "", true},
      {"Login with slash is the static application", "GET", "localhost", "/Login/", 301, "../Login", true},
      {"client-side route loads the application", "GET", "localhost", "/users/42", 200, "", true},
      {"host differing in case", "GET", "LOCALHOST", "/api/", 404, "", false},
      {"other host", "GET", "other.example", "/api/", 404, "", false},
  };
  // The Host header as sent, with and without a port.
  for (const std::string host : {"localhost", "localhost:1", "localhost:443"}) {
    Request req;
    req.path = "/api/";
    req.proto = GetParam();
    // The header is written out here instead of going through req.host, so that the port reaches
    // the server as given. The port plays no part in the match: 1 and 443 are accepted though the
    // server listens elsewhere.
    req.headers = {{"Host", host}};
    Response r = Do(server_->port, req);
    EXPECT_EQ(r.status, 200) << host << " " << r.error;
    EXPECT_TRUE(hasSecurityHeaders(r)) << host;
  }
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.host = c.host;
    req.path = c.path;
    req.proto = GetParam();
    Response r = Do(server_->port, req);
    EXPECT_EQ(r.status, c.wantStatus) << c.name << " " << r.error << " " << r.body;
    // Rows without a location skip this check, so a redirect row must name its target to have it
    // tested.
    if (!c.wantLocation.empty()) {
      EXPECT_EQ(r.Header("location").value_or(""), c.wantLocation) << c.name;
    }
    // Compared in both directions: the headers must also be absent where the table says so.
    EXPECT_EQ(hasSecurityHeaders(r), c.wantSecurity) << c.name;
    if (c.wantStatus == 404) {
      EXPECT_EQ(r.body, "404 page not found\n") << c.name;
    }
  }
}

TEST_P(Routing, DataApiAnswersEmptySuccessWithoutReadingTheBody) {
  // The two protocols are observed differently: over HTTP/2 the frames themselves are examined in
  // nghttp's printout, over HTTP/1.1 an ordinary request is enough.
  if (GetParam() == Proto::Http2) {
    // Far more than the stream's window, so the answer comes while the body
    // is still on its way; the server may then reset the stream with
    // NO_ERROR, which nghttp takes as it should (libcurl 7.88 does not: it
    // fails such a transfer now and then).
    server_->dir.Write("big-body", std::string(1 << 20, 'z'));
    // The body is 1 << 20 = 1,048,576 bytes, against a default HTTP/2 stream window of 65,535. The
    // -d option turns the request into a POST, -v prints the frames and -n discards the answer's
    // data. --no-dep keeps nghttp from opening streams for priorities first, so that the request
    // is stream 1, the number the checks below look for.
    const std::string frames =
        Output("nghttp --no-dep -nv -d " + (server_->dir.Path() / "big-body").string() + " https://localhost:" +
               std::to_string(server_->port) + "/api/items/7 2>&1");
    auto has = [&](const std::string& part) { return frames.find(part) != std::string::npos; };
    EXPECT_TRUE(has("recv (stream_id=1) :status: 200")) << frames;
    EXPECT_TRUE(has("recv (stream_id=1) content-length: 0")) << frames;
    EXPECT_FALSE(has("recv (stream_id=1) content-type")) << frames;
    // An empty answer must end with its HEADERS frame, without even an empty DATA frame after it.
    EXPECT_FALSE(has("recv DATA frame")) << frames;
    // The unread body may cost the stream but not the connection.
    EXPECT_FALSE(has("recv GOAWAY")) << frames;
    // A reset, if any, only asks the client to stop sending.
    auto count = [&](const std::string& part) {
      int n = 0;
      // The search resumes one character after each hit, so it ends once find() returns npos.
      for (auto at = frames.find(part); at != std::string::npos; at = frames.find(part, at + 1)) ++n;
      return n;
    };
    // Each "error_code=NO_ERROR" also counts as an "error_code=", so equal counts mean that no
    // other code occurred. Without a reset both are 0 and the check passes.
    EXPECT_EQ(count("error_code="), count("error_code=NO_ERROR")) << frames;
    return;
  }
  Request req;
  req.method = "POST";
  req.path = "/api/items/7";
  req.body = std::string(4096, 'z');
  req.proto = GetParam();
  Response r = Do(server_->port, req);
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "");
  // The fallback "absent" makes a missing header fail with a clear message instead of looking like
  // an empty one.
  EXPECT_EQ(r.Header("content-length").value_or("absent"), "0");
  EXPECT_FALSE(r.Has("content-type"));
}

// The name generator gives each test its suffix, so ProtoName must return distinct names made of
// characters that gtest accepts.
INSTANTIATE_TEST_SUITE_P(Protocols, Routing, ::testing::Values(Proto::Http1, Proto::Http2),
                         [](const auto& info) { return ProtoName(info.param); });

TEST(RoutingWithoutHostname, EveryHostIsServed) {
  DebugServer server(Env{});
  for (const std::string host : {"localhost", "anything.example", "127.0.0.1"}) {
    Request req;
    req.host = host;
    req.path = "/api/";
    Response r = Do(server.port, req);
    EXPECT_EQ(r.status, 200) << host << " " << r.error;
    EXPECT_TRUE(hasSecurityHeaders(r)) << host;
  }
  EXPECT_NE(server.process.Stdout().find("Main hostname is  https://:" + std::to_string(server.port)),
            std::string::npos)
      << server.process.Stdout();
}

TEST(RequestLog, LinesForRequestsAndBodies) {
  DebugServer server(Env{{"HOSTNAME", "localhost"}});
  Request noAgent;
  noAgent.path = "/api/a%20b?secret=query";
  // An explicit empty value, so that the line can be checked for how it ends when there is no
  // agent to print.
  noAgent.headers = {{"User-Agent", ""}};
  Do(server.port, noAgent);

  Request login;
  login.method = "POST";
  login.path = "/Login";
  login.headers = {{"User-Agent", "probe/1"}};
  // One password at the top level and one inside an object, to show that masking reaches nested
  // fields too.
  login.body = R"({"login":"ann","password":"hunter2","nested":{"password":"p2"}})";
  Response loginReply = Do(server.port, login);
  EXPECT_EQ(loginReply.status, 403);

  Request tabbed;
  tabbed.method = "POST";
  tabbed.path = "/api/x";
  // A real line feed and a real tab. The log must write them as \n and \t, so that a body cannot
  // break out of its line.
  tabbed.body = "line1\n\tline2";
  tabbed.headers = {{"User-Agent", "probe/1"}};
  Do(server.port, tabbed);

  // Waits for text of the last request sent, then copies the output once, so that the checks below
  // all look at the same snapshot.
  ASSERT_TRUE(server.process.WaitForStdout("line2"));
  const std::string out = server.process.Stdout();
  const std::string addr = "127.0.0.1:";
  // The decoded path, no query, and an empty user agent after a space.
  std::string requestLine;
  for (const auto& line : Lines(out)) {
    // The path was sent as /api/a%20b, so finding it with a plain space proves that the decoded
    // form is logged.
    if (line.find(" GET /api/a b ") != std::string::npos) requestLine = line;
  }
  ASSERT_FALSE(requestLine.empty()) << out;
  // The agent is the last field. When it is empty the line ends with the separator in front of it.
  EXPECT_EQ(requestLine.back(), ' ') << requestLine;
  EXPECT_EQ(requestLine.find("secret"), std::string::npos);
  EXPECT_NE(out.find("POST /Login " + addr), std::string::npos);
  EXPECT_EQ(out.find("hunter2"), std::string::npos) << "password reached the log";
  // The whole output is searched, start-up lines included, so the two passwords must be strings
  // that occur nowhere else in the log.
  EXPECT_EQ(out.find("p2"), std::string::npos) << "nested password reached the log";
  EXPECT_NE(out.find("BODY : \"{"), std::string::npos) << out;
  EXPECT_NE(out.find(R"(BODY : "line1\n\tline2")"), std::string::npos) << out;
  // Every log line carries the date prefix.
  for (const auto& line : Lines(out)) {
    if (line.find("GET /") != std::string::npos) {
      // In a prefix laid out as YYYY/MM/DD HH:MM:SS, index 4 is the first slash and index 13 the
      // first colon.
      EXPECT_EQ(line[4], '/') << line;
      EXPECT_EQ(line[13], ':') << line;
    }
  }
}

TEST(Startup, FlagErrorsAndUsageEndWithStatusTwo) {
  WorkDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string wantFirstLine;
  };
  const std::vector<Case> cases = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"-https_port", "x"}, "invalid value \"x\" for flag -https_port: parse error"},
      {{"-debug=maybe"}, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"-log_file"}, "flag needs an argument: -log_file"},
      {{"-h"}, "Usage of " + std::string(TESSERA_BINARY) + ":"},
      {{"-help"}, "Usage of " + std::string(TESSERA_BINARY) + ":"},
  };
  for (const auto& c : cases) {
    // The cases can share one directory because the process ends while reading its flags, before
    // it starts anything; the empty standard output checked below confirms this.
    RunResult r = RunToEnd(dir, c.args);
    EXPECT_TRUE(r.status.exited) << c.args[0];
    EXPECT_EQ(r.status.code, 2) << c.args[0];
    auto lines = Lines(r.err);
    ASSERT_FALSE(lines.empty()) << c.args[0];
    // For a wrong flag the error comes first and the usage text follows. For -h and -help the
    // usage heading is itself the first line, and the status is 2 all the same.
    EXPECT_EQ(lines[0], c.wantFirstLine) << c.args[0];
    // Searched for in each case, which shows that the usage text is printed after errors as well
    // as on request.
    EXPECT_NE(r.err.find("  -letsencrypt_cache directory\n    \tlet's encrypt cache directory (default "
                         "\"./letsencrypt_cache\")"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "") << c.args[0];
  }
}

TEST(Startup, LogFileClosesOnSigterm) {
  WorkDir dir;
  auto started = StartOnFreePort(
      dir,
      [](int port) {
        return std::vector<std::string>{"-debug", "-https_port", std::to_string(port), "-log_file", "server.log"};
      },
      {{"HOSTNAME", "localhost"}});
  Process& p = started.process;
  // Gives the log a request line to be found after the shutdown, so it has to come before Stop().
  Get(started.port, "/api/");
  ExitStatus s = p.Stop(SIGTERM);
  // A process killed by the signal would not count as exited. With status 0 this shows that the
  // server caught SIGTERM and shut down by itself.
  EXPECT_TRUE(s.exited);
  EXPECT_EQ(s.code, 0);
  auto lines = Lines(dir.Read("server.log"));
  // Fatal on purpose, because front() and back() below need a vector that is not empty.
  ASSERT_GE(lines.size(), 4u);
  EXPECT_TRUE(lines.front().ends_with(" --- Server is starting ---")) << lines.front();
  EXPECT_TRUE(lines.back().ends_with(" --- Closing log ---")) << lines.back();
  EXPECT_NE(dir.Read("server.log").find("GET /api/ 127.0.0.1:"), std::string::npos);
  // Mock start lines go to standard output only.
  EXPECT_EQ(dir.Read("server.log").find("Mock OAuth2 server"), std::string::npos);
}

TEST(Startup, MissingCertificatesAreFatal) {
  // The directory is made without the development certificates, so the server gets as far as
  // opening them and no further.
  WorkDir dir(WorkDir::Options{.certificates = false});
  RunResult r = RunToEnd(dir, {"-debug", "-https_port", std::to_string(FreePort())});
  EXPECT_EQ(r.status.code, 1);
  auto lines = Lines(r.out);
  ASSERT_GE(lines.size(), 2u) << r.out;
  // The mock servers are announced before the certificate is opened, so their lines are present
  // although the start fails. The fatal message must be the last line, and it goes to standard
  // output with the rest of the log.
  EXPECT_NE(r.out.find("Mock OAuth2 server Listening on: http://localhost:8090\n"), std::string::npos);
  EXPECT_NE(r.out.find("Mock API server Listening on: http://localhost:8091\n"), std::string::npos);
  EXPECT_TRUE(lines.back().ends_with(" open ./dev_certificates/localhost.crt: no such file or directory"))
      << lines.back();
}

// A listening socket of the test itself on a port of the kernel's choice.
class HeldPort {
 public:
  // The port in addr is left at 0, so the kernel picks one and getsockname() reads it back.
  // Binding to the wildcard address matters, since the server listens on ":port" and must collide
  // with this socket. Any failure throws, so an object that exists does hold its port.
  HeldPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t len = sizeof addr;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(fd_, 1) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      throw std::runtime_error("cannot hold a port");
    }
    port_ = ntohs(addr.sin_port);
  }
  ~HeldPort() { ::close(fd_); }
  // A copy would close the same descriptor a second time, possibly after the number has been
  // reused.
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  [[nodiscard]] int Port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A listener that cannot bind its port ends the process with status 1 and
// tells why on standard error, in either mode.
TEST(Startup, ATakenPortEndsTheServerAndSaysWhy) {
  // challengePortTaken decides which of the two listeners is given the held port; listener is the
  // name the error message must use for it.
  struct Case {
    const char* name;
    bool debug;
    bool challengePortTaken;
    std::string listener;
  } cases[] = {
      {"debug mode, HTTPS port", true, false, "HTTPS"},
      {"production, HTTPS port", false, false, "HTTPS"},
      {"production, challenge port", false, true, "ACME challenge"},
  };
  for (const auto& c : cases) {
    // Declared outside the retry loop, so the port stays occupied through each run of this case.
    HeldPort held;
    WorkDir dir;
    for (;;) {
      // The port that is not held was only free when picked.
      const int other = FreePort();
      // In the third case the held port goes to -http_port and the free one to -https_port; in the
      // first two it is the other way round. Debug mode passes no -http_port, so there the second
      // number goes unused.
      const int https = c.challengePortTaken ? other : held.Port();
      const int http = c.challengePortTaken ? held.Port() : other;
      std::vector<std::string> args = {"-https_port", std::to_string(https)};
      if (c.debug) {
        args.emplace_back("-debug");
      } else {
        args.insert(args.end(), {"-http_port", std::to_string(http), "-letsencrypt_cache", "cache"});
      }
      RunResult r = RunToEnd(dir, args, {{"HOSTNAME", "app.example.com"}}, std::chrono::seconds(120));
      // Another process may take the free port between FreePort() and the server's bind. The run
      // then failed for the wrong reason, so it is repeated with a new port instead of being
      // judged.
      if (r.err.find("tcp :" + std::to_string(other) + ": bind: address already in use") != std::string::npos) {
        continue;
      }
      EXPECT_TRUE(r.status.exited) << c.name;
      EXPECT_EQ(r.status.code, 1) << c.name;
      // The held port's number is part of the expected text, so a complaint about any other port
      // does not pass. The line feed at the end pins the message's last words.
      EXPECT_NE(r.err.find("tessera: " + c.listener + " listener stopped: listen tcp :" + std::to_string(held.Port()) +
                           ": bind: address already in use\n"),
                std::string::npos)
          << c.name << ": " << r.err;
      break;
    }
  }
}

TEST(Startup, MissingDataDirectoryEndsWithStatusTwo) {
  // The directory is made without its data directory, so the database cannot be opened.
  WorkDir dir(WorkDir::Options{.dataDir = false});
  RunResult r = RunToEnd(dir, {"-debug", "-https_port", std::to_string(FreePort())});
  EXPECT_EQ(r.status.code, 2);
  // Compared as a whole: nothing else may reach standard error.
  EXPECT_EQ(r.err, "failed to connect database\n");
  // The token key step ran before the route table.
  EXPECT_NE(r.out.find("Token signing key set"), std::string::npos);
}

TEST(Startup, DebugFollowedBySeparateFalseStillMeansDebug) {
  WorkDir dir;
  // -https_port stands before -debug and is read, so the server takes the port picked here. -debug
  // is a boolean flag, which takes a value only in the form -debug=value; the separate "false" is
  // left as an argument, and -bogus behind it is never looked at.
  const int port = FreePort();
  // "false" is the first positional argument: parsing stops, so the port flag after it is not read either.
  RunResult r = RunToEnd(dir, {"-https_port", std::to_string(port), "-debug", "false", "-bogus"}, {},
                         std::chrono::milliseconds(1500));
  // Only debug mode starts the mock servers, so this line proves the mode. The server would keep
  // running, which is why the run is limited to 1.5 seconds and its exit status is not checked.
  EXPECT_NE(r.out.find("Mock OAuth2 server Listening on"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(r.err.find("flag provided but not defined"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tessera::e2e
