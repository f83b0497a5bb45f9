#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/http/body.hpp"
#include "platform/http/http2_client.hpp"
#include "platform/http/lane.hpp"
#include "platform/http/runtime.hpp"
#include "platform/http/server.hpp"

namespace tessera::platform::http {
namespace {

using h2test::H2Client;
using h2test::TestCertificate;
using h2test::TlsConn;

// The deterministic body of /big: byte i is 'a' + i % 23.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  // 23 does not divide the 16384-byte pieces that /big writes, so neighbouring pieces start on
  // different letters: 16384 % 23 is 8, and the second piece begins with 'i'. A lost or swapped
  // piece therefore changes the text.
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23);
  return s;
}

// Digest that lets a test compare megabytes through one number. The /upload handler and the tests
// call this same function, so they only have to agree with each other. The multiplication wraps
// modulo 2^64, which is well defined for unsigned integers.
std::uint64_t fnv(std::string_view data) {
  std::uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : data) h = (h ^ c) * 1099511628211ULL;
  return h;
}

// Runs a shell command and returns what it wrote to standard output. The exit status is dropped
// and a failed popen gives an empty string, so a missing tool shows up as a mismatch in the
// caller's comparison. Callers must quote arguments that the shell would interpret.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return out;
  char buf[65536];
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// Named gates and barriers that handlers wait on and tests open.
struct Gates {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> arrived;
  std::map<std::string, bool> open;

  // Waits until n handlers of the group have arrived; false after the limit.
  bool Barrier(const std::string& group, int n) {
    std::unique_lock lock(mu);
    // The count only grows, so a group name serves for one meeting: a second use would find the
    // old arrivals and pass at once. The notify wakes earlier arrivals to check the new count.
    ++arrived[group];
    cv.notify_all();
    return cv.wait_for(lock, std::chrono::seconds(15), [&] { return arrived[group] >= n; });
  }
  // Returns false if the gate is still shut after 15 seconds, which keeps a failed test from
  // blocking a lane thread for good. Asking for an unknown name creates it shut, so waiting before
  // or after Open both work.
  bool WaitOpen(const std::string& name) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(15), [&] { return open[name]; });
  }
  // A gate stays open once opened; later waiters pass straight through.
  void Open(const std::string& name) {
    std::lock_guard lock(mu);
    open[name] = true;
    cv.notify_all();
  }
};

// What the never-reading-client handlers observed.
struct Producer {
  // Atomic because the handler writes these while the test thread polls them.
  std::atomic<std::size_t> written{0};
  std::atomic<bool> done{false};
  std::atomic<bool> writeFailed{false};
};

class Http2Server {
 public:
  explicit Http2Server(ServerConfig cfg) {
    const auto& cert = TestCertificate::Get();
    cfg.Addr = "127.0.0.1:0";
    cfg.CertFile = cert.cert;
    cfg.KeyFile = cert.key;
    // Handlers that wait on a gate do it on the lane, which needs a thread
    // for each one waiting at once.
    runtime_ = std::make_unique<Runtime>(Runtime::Options{.IoThreads = 2, .LaneThreads = 48});
    cfg.Runtime = runtime_.get();
    server_ = std::make_unique<Server>(std::move(cfg));
    if (auto started = server_->StartTLS(); !started) ADD_FAILURE() << started.error();
  }
  ~Http2Server() {
    server_->Shutdown();
  }
  [[nodiscard]] int Port() const { return server_->Port(); }
  void Shutdown() { server_->Shutdown(); }

 private:
  std::unique_ptr<Runtime> runtime_;
  std::unique_ptr<Server> server_;
};

class Http2Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Gates and producers must exist before the server starts, since route dereferences both.
    // Teardown goes the other way round and stops the server first.
    gates_ = new Gates;
    producers_ = new std::map<std::string, Producer>;
    ServerConfig cfg;
    cfg.MaxHeaderBytes = 16 * 1024;
    cfg.Handler = route;
    server_ = new Http2Server(std::move(cfg));
  }
  static void TearDownTestSuite() {
    delete server_;
    delete producers_;
    delete gates_;
  }

  static void route(ResponseWriter& w, Request& r) {
    const std::string path = r.Url.Path;
    const std::string arg = r.Url.Query().Get("arg");
    if (path == "/small") {
      w.Header().Set("X-Custom-Thing", "yes");
      w.Header().Set("Connection", "keep-alive");
      w.Write("<html><body>hi</body></html>");
    } else if (path == "/empty") {
    } else if (path == "/nocontent") {
      w.WriteHeader(204);
      w.Write("ignored");
    } else if (path == "/big") {
      const std::string all = pattern(std::stoul(arg));
      const std::string chunkArg = r.Url.Query().Get("chunk");
      const std::size_t chunk = chunkArg.empty() ? 16384 : std::stoul(chunkArg);
      for (std::size_t i = 0; i < all.size(); i += chunk) {
        if (!w.Write(std::string_view(all).substr(i, chunk))) return;
      }
    } else if (path == "/short") {
      w.Header().Set("Content-Length", "100");
      w.Write("only ten..");
    } else if (path == "/echo") {
      w.Write("host=" + r.Host + "\nproto=" + r.Proto + "\ncookie=" + r.Header.Get("Cookie") +
              "\nmethod=" + r.Method + "\npath=" + r.Url.Path + "\nq=" + r.Url.Query().Get("q") + "\n");
    } else if (path == "/panic") {
      throw std::runtime_error("failed to connect database");
    } else if (path == "/barrier") {
      bool ok = false;
      RunBlocking([&] { ok = gates_->Barrier(arg, std::stoi(r.Url.Query().Get("n"))); });
      w.Write(ok ? "ok" : "alone");
    } else if (path == "/gate") {
      RunBlocking([&] { gates_->WaitOpen(arg); });
      w.Write("opened");
    } else if (path == "/upload") {
      if (!arg.empty()) RunBlocking([&] { gates_->WaitOpen(arg); });
      auto body = ReadAll(*r.Body);
      if (!body) {
        Error(w, body.error(), 400);
        return;
      }
      w.Write("size=" + std::to_string(body->size()) + " sum=" + std::to_string(fnv(*body)));
    } else if (path == "/produce") {
      auto& p = producers_->at(arg);
      const std::string chunkArg = r.Url.Query().Get("chunk");
      const std::string chunk(chunkArg.empty() ? 16384 : std::stoul(chunkArg), 'p');
      for (std::size_t i = 0; i < (8u << 20) / chunk.size(); ++i) {  // 8 MiB
        if (!w.Write(chunk)) {
          p.writeFailed = true;
          break;
        }
        p.written += chunk.size();
      }
      p.done = true;
    } else {
      NotFound(w, r);
    }
  }

  static int port() { return server_->Port(); }

  static inline Http2Server* server_ = nullptr;
  static inline Gates* gates_ = nullptr;
  static inline std::map<std::string, Producer>* producers_ = nullptr;
};

TEST_F(Http2Test, AlpnPrefersH2AndKeepsHttp11) {
  {
    // The client lists http/1.1 first, so getting h2 shows that its order is not what counts.
    TlsConn both(port(), {"http/1.1", "h2"});
    EXPECT_EQ(both.Alpn(), "h2") << "the server's preference decides";
  }
  {
    TlsConn only(port(), {"http/1.1"});
    EXPECT_EQ(only.Alpn(), "http/1.1");
  }
  const auto p = std::to_string(port());
  EXPECT_EQ(run("curl -sk --http2 -o /dev/null -w '%{http_version} %{http_code}' https://127.0.0.1:" + p +
                "/small"),
            "2 200");
  // curl prints the -w text after the body, hence the version at the end of the expected string.
  EXPECT_EQ(run("curl -sk --http1.1 -w ' %{http_version}' https://127.0.0.1:" + p + "/small"),
            "<html><body>hi</body></html> 1.1");
  EXPECT_EQ(run("nghttp https://127.0.0.1:" + p + "/small"), "<html><body>hi</body></html>");
}

TEST_F(Http2Test, AnswersFollowTheWriterRules) {
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    int wantStatus;
    std::string wantContentLength;  // "" means absent
    std::string wantContentType;    // "" means absent
    std::size_t wantBodySize;
  };
  const std::vector<Case> cases = {
      {"buffered answer", "GET", "/small", 200, "28", "text/html; charset=utf-8", 28},
      {"head of a buffered answer", "HEAD", "/small", 200, "28", "text/html; charset=utf-8", 0},
      {"empty answer", "GET", "/empty", 200, "0", "", 0},
      {"no content", "GET", "/nocontent", 204, "", "", 0},
      {"streamed answer", "GET", "/big?arg=300000", 200, "", "text/plain; charset=utf-8", 300000},
      {"head of a streamed answer", "HEAD", "/big?arg=300000", 200, "", "text/plain; charset=utf-8", 0},
      {"not found", "GET", "/nowhere", 404, "19", "text/plain; charset=utf-8", 19},
  };
  H2Client c(port());
  std::vector<std::int32_t> ids;
  // Every request is submitted before any answer is awaited, so all of them share the connection
  // at once. ids[i] belongs to cases[i].
  for (const auto& tc : cases) ids.push_back(c.Submit(tc.method, tc.path));
  ASSERT_TRUE(c.RunUntil(
      [&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return c.Response(id).closed; }); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    const auto& r = c.Response(ids[i]);
    EXPECT_FALSE(r.reset) << tc.name;
    EXPECT_EQ(r.status, tc.wantStatus) << tc.name;
    EXPECT_EQ(r.Header("content-length"), tc.wantContentLength) << tc.name;
    EXPECT_EQ(r.Header("content-type"), tc.wantContentType) << tc.name;
    EXPECT_TRUE(r.Has("date")) << tc.name;
    EXPECT_EQ(r.body.size(), tc.wantBodySize) << tc.name;
    for (const auto& [k, v] : r.headers) {
      EXPECT_TRUE(std::none_of(k.begin(), k.end(), [](char ch) { return ch >= 'A' && ch <= 'Z'; }))
          << tc.name << ": header names are lower-case on the wire, got " << k;
      EXPECT_NE(k, "connection") << tc.name;
      EXPECT_NE(k, "transfer-encoding") << tc.name;
    }
  }
  // These two checks pick rows by position: 0 is GET /small and 4 is the streamed GET /big. Adding
  // a row before them means changing the indexes.
  EXPECT_EQ(c.Response(ids[0]).Header("x-custom-thing"), "yes");
  EXPECT_EQ(c.Response(ids[4]).body, pattern(300000));
}

TEST_F(Http2Test, BodyShorterThanDeclaredResetsTheStream) {
  H2Client c(port());
  const auto id = c.Submit("GET", "/short");
  ASSERT_TRUE(c.Wait(id));
  const auto& r = c.Response(id);
  EXPECT_TRUE(r.reset);
  EXPECT_NE(r.resetCode, 0u);
  // Fewer than 100 bytes plus a reset is how the client can tell a cut-off answer from a complete
  // one.
  EXPECT_LT(r.body.size(), 100u);
}

TEST_F(Http2Test, RequestFieldsAndMalformedRequests) {
  using Fields = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    std::string name;
    std::string authority;
    Fields extra;
    std::string path;
    // Two kinds of refusal appear in the table: a request that breaks the protocol has its stream
    // reset with PROTOCOL_ERROR, while one that is well formed but unacceptable gets an ordinary
    // error answer. The x-big row exceeds the fixture's MaxHeaderBytes of 16384 with its 20000
    // bytes.
    int wantStatus;  // 0: the stream is reset instead
    std::string wantInBody;
  };
  const std::vector<Case> cases = {
      {"authority is the host", "example.com:8443", {}, "/echo?q=1", 200, "host=example.com:8443\n"},
      {"protocol version", "localhost", {}, "/echo", 200, "proto=HTTP/2.0\n"},
      {"query and path", "localhost", {}, "/echo?q=a%20b", 200, "path=/echo\nq=a b\n"},
      {"host field without authority", "", {{"host", "fallback.test"}}, "/echo", 200, "host=fallback.test\n"},
      {"cookie fields joined",
       "localhost",
       {{"cookie", "a=1"}, {"cookie", "b=2"}},
       "/echo",
       200,
       "cookie=a=1; b=2\n"},
      {"same host twice", "localhost", {{"host", "localhost"}}, "/echo", 200, "host=localhost\n"},
      {"no host at all", "", {}, "/echo", 0, ""},
      {"host contradicts authority",
       "localhost",
       {{"host", "other.test"}},
       "/echo",
       400,
       "malformed Host header"},
      {"host field with bad characters", "", {{"host", "a{b}"}}, "/echo", 0, ""},
      {"host the server refuses", "user@localhost", {}, "/echo", 400, "malformed Host header"},
      {"te other than trailers", "localhost", {{"te", "gzip"}}, "/echo", 0, ""},
      {"declared length without the body", "localhost", {{"content-length", "5"}}, "/echo", 0, ""},
      {"connection-specific field", "localhost", {{"connection", "keep-alive"}}, "/echo", 0, ""},
      {"header list too large",
       "localhost",
       {{"x-big", std::string(20000, 'b')}},
       "/echo",
       431,
       "431 Request Header Fields Too Large"},
  };
  H2Client c(port());
  std::vector<std::int32_t> ids;
  for (const auto& tc : cases) ids.push_back(c.Submit("GET", tc.path, tc.extra, tc.authority));
  ASSERT_TRUE(c.RunUntil(
      [&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return c.Response(id).closed; }); }));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& tc = cases[i];
    const auto& r = c.Response(ids[i]);
    if (tc.wantStatus == 0) {
      EXPECT_TRUE(r.reset) << tc.name;
      EXPECT_EQ(r.resetCode, static_cast<std::uint32_t>(NGHTTP2_PROTOCOL_ERROR)) << tc.name;
      continue;
    }
    EXPECT_EQ(r.status, tc.wantStatus) << tc.name << ": " << r.body;
    EXPECT_NE(r.body.find(tc.wantInBody), std::string::npos) << tc.name << ": " << r.body;
  }
  // None of that broke the connection.
  const auto after = c.Submit("GET", "/small");
  ASSERT_TRUE(c.Wait(after));
  EXPECT_EQ(c.Response(after).status, 200);
}

// Each handler waits on the lane until all have arrived: they can only meet
// if the streams are served at once, up to the lane work one connection may
// have in flight.
TEST_F(Http2Test, StreamsOfOneConnectionRunConcurrently) {
  // Has to stay below the 48 lane threads of Http2Server, because each handler occupies one while
  // it waits.
  constexpr int kStreams = 32;
  H2Client c(port());
  // The limit arrives in the server's SETTINGS, so this also makes sure they have been received
  // before the streams are opened.
  EXPECT_TRUE(c.RunUntil([&] { return c.PeerMaxConcurrentStreams() == 250; }));
  std::vector<std::int32_t> ids;
  for (int i = 0; i < kStreams; ++i) {
    ids.push_back(c.Submit("GET", "/barrier?arg=parallel&n=" + std::to_string(kStreams)));
  }
  // 30 seconds is longer than the barrier's own 15, so handlers that fail to meet still answer
  // "alone" and are counted below instead of ending the test here.
  ASSERT_TRUE(c.RunUntil(
      [&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return c.Response(id).closed; }); },
      std::chrono::seconds(30)));
  int ok = 0;
  for (auto id : ids) ok += c.Response(id).status == 200 && c.Response(id).body == "ok";
  EXPECT_EQ(ok, kStreams) << "every handler must have seen all the others arrive";
}

TEST_F(Http2Test, AbandonedStreamIsResetWhileOthersFinish) {
  H2Client c(port());
  std::vector<std::int32_t> slow;
  // These four are held at their gate while the fifth stream fails, which shows that the failure
  // touches only its own stream.
  for (int i = 0; i < 4; ++i) slow.push_back(c.Submit("GET", "/gate?arg=abandon"));
  ::testing::internal::CaptureStderr();
  const auto bad = c.Submit("GET", "/panic");
  ASSERT_TRUE(c.Wait(bad));
  gates_->Open("abandon");
  ASSERT_TRUE(c.RunUntil(
      [&] { return std::all_of(slow.begin(), slow.end(), [&](auto id) { return c.Response(id).closed; }); }));
  const std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(c.Response(bad).reset);
  EXPECT_EQ(c.Response(bad).resetCode, static_cast<std::uint32_t>(NGHTTP2_INTERNAL_ERROR));
  EXPECT_EQ(c.Response(bad).status, 0) << "no answer is sent for an abandoned request";
  EXPECT_NE(err.find("http: panic serving 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find(": failed to connect database"), std::string::npos) << err;
  for (auto id : slow) {
    EXPECT_EQ(c.Response(id).status, 200);
    EXPECT_EQ(c.Response(id).body, "opened");
  }
  const auto later = c.Submit("GET", "/small");
  ASSERT_TRUE(c.Wait(later));
  EXPECT_EQ(c.Response(later).status, 200);
  EXPECT_FALSE(c.GoAwayReceived());
}

TEST_F(Http2Test, LargeDownloadThroughASmallWindow) {
  const std::size_t size = 3 * 1024 * 1024;
  const std::string want = std::to_string(fnv(pattern(size)));
  const auto url = "https://127.0.0.1:" + std::to_string(port()) + "/big?arg=" + std::to_string(size);
  // 1023-byte windows for the stream and for the connection.
  const std::string got = run("nghttp -w 10 -W 10 '" + url + "'");
  EXPECT_EQ(got.size(), size);
  EXPECT_EQ(std::to_string(fnv(got)), want);
  const std::string viaCurl = run("curl -sk --http2 '" + url + "'");
  EXPECT_EQ(std::to_string(fnv(viaCurl)), want);
}

// A connection gives its write buffer and frame pages back whenever it has
// no stream; answers after each such rest, long and short, still arrive whole.
TEST_F(Http2Test, ConnectionServesAgainAfterRestingBetweenAnswers) {
  H2Client c(port());
  ASSERT_TRUE(c.RunUntil([&] { return c.PeerMaxConcurrentStreams() == 250; }));
  for (const std::size_t size : {std::size_t{1} << 20, std::size_t{100}, std::size_t{3} << 20, std::size_t{0}}) {
    SCOPED_TRACE(size);
    const auto id = c.Submit("GET", "/big?arg=" + std::to_string(size));
    ASSERT_TRUE(c.Wait(id));
    EXPECT_EQ(c.Response(id).status, 200);
    EXPECT_EQ(c.Response(id).body.size(), size);
    EXPECT_EQ(fnv(c.Response(id).body), fnv(pattern(size)));
  }
  EXPECT_FALSE(c.ConnectionClosed());
}

// Writes of a whole answer buffer or more leave from the handler's own
// memory, and the session packs them into writes of whole TLS records: sizes
// on and beside those edges arrive whole, at full speed and through a window
// of 1023 bytes.
TEST_F(Http2Test, LargeWritesOnAndBesideWriteEdgesArriveWhole) {
  const std::string base = "https://127.0.0.1:" + std::to_string(port()) + "/big?chunk=65536&arg=";
  for (const std::size_t size : {std::size_t{65500}, std::size_t{65536}, std::size_t{131000}, std::size_t{1} << 20,
                                 (std::size_t{1} << 20) + 1}) {
    SCOPED_TRACE(size);
    const std::string want = std::to_string(fnv(pattern(size)));
    const std::string url = base + std::to_string(size);
    const std::string got = run("curl -sk --http2 '" + url + "'");
    EXPECT_EQ(got.size(), size);
    EXPECT_EQ(std::to_string(fnv(got)), want);
    if (size > 65536) {
      const std::string slow = run("nghttp -w 10 -W 10 '" + url + "'");
      EXPECT_EQ(slow.size(), size);
      EXPECT_EQ(std::to_string(fnv(slow)), want);
    }
  }
}

// A client that stops reading and then resets the stream releases the
// handler waiting with its bytes lent to the session; the connection goes on.
TEST_F(Http2Test, ResetWhileALargeWriteWaitsReleasesTheHandler) {
  H2Client c(port(), H2Client::Options{.initialWindow = 65535, .manualWindow = true});
  auto& p = (*producers_)["lent"];
  const auto id = c.Submit("GET", "/produce?arg=lent&chunk=65536");
  ASSERT_TRUE(c.RunUntil([&] { return c.Response(id).body.size() == 65535; }));
  EXPECT_FALSE(p.done);
  c.Reset(id);
  ASSERT_TRUE(c.RunUntil([&] { return p.done.load(); }));
  EXPECT_TRUE(p.writeFailed);
  EXPECT_LT(p.written.load(), 512u * 1024);
  const auto later = c.Submit("GET", "/small");
  ASSERT_TRUE(c.Wait(later));
  EXPECT_EQ(c.Response(later).body, "<html><body>hi</body></html>");
}

TEST_F(Http2Test, ClientThatNeverReadsHoldsHandlersWithoutBuffering) {
  // Held by pointer so that the test can destroy the client, and with it the connection, before
  // the end. With manualWindow set, credit is given back only through Consume.
  auto c =
      std::make_unique<H2Client>(port(), H2Client::Options{.initialWindow = 65535, .manualWindow = true});
  for (const char* name : {"p1", "p2", "p3"}) (*producers_)[name];  // the handlers only look entries up
  std::vector<std::int32_t> ids;
  for (const char* name : {"p1", "p2", "p3"})
    ids.push_back(c->Submit("GET", std::string("/produce?arg=") + name));
  // The server may send one window's worth on each stream and no more.
  ASSERT_TRUE(c->RunUntil([&] {
    return std::all_of(ids.begin(), ids.end(), [&](auto id) { return c->Response(id).body.size() == 65535; });
  }));
  // The condition is never true, so this simply keeps the connection running for 300 ms and gives
  // the server time to send too much, if it would. The result is of no interest.
  c->RunUntil([] { return false; }, std::chrono::milliseconds(300));
  for (const char* name : {"p1", "p2", "p3"}) {
    auto& p = (*producers_)[name];
    EXPECT_FALSE(p.done) << name;
    // 512 KiB is 32 chunks out of the 512 the handler would like to write, so the bound leaves
    // room for some buffering but not for the whole 8 MiB.
    EXPECT_LT(p.written.load(), 512u * 1024) << name << ": the handler must wait, not fill memory";
  }
  // Other connections are served meanwhile.
  EXPECT_EQ(run("curl -sk --http2 https://127.0.0.1:" + std::to_string(port()) + "/small"),
            "<html><body>hi</body></html>");
  // Opening one window lets exactly that stream move on.
  const auto before = c->Response(ids[0]).body.size();
  c->Consume(ids[0], 65535);
  ASSERT_TRUE(c->RunUntil([&] { return c->Response(ids[0]).body.size() > before; }));
  EXPECT_EQ(c->Response(ids[1]).body.size(), 65535u);
  // A client that goes away releases its handlers.
  c.reset();
  for (const char* name : {"p1", "p2", "p3"}) {
    auto& p = (*producers_)[name];
    // Releasing takes a moment after the disconnect, so each handler gets up to 500 steps of 20
    // ms, 10 seconds in all.
    for (int i = 0; i < 500 && !p.done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(p.done) << name;
    EXPECT_TRUE(p.writeFailed) << name;
  }
}

TEST_F(Http2Test, RequestBodyWindowFollowsTheHandler) {
  const std::string body = pattern(1 << 20);
  H2Client c(port());
  const auto id = c.Submit("POST", "/upload?arg=upload-gate", {}, "localhost", body);
  // Until the handler reads, the client may send one stream window and no more.
  ASSERT_TRUE(c.RunUntil([&] { return c.Uploaded(id) > 0 && c.RemoteWindow(id) == 0; }));
  c.RunUntil([] { return false; }, std::chrono::milliseconds(300));
  // The body is 1048576 bytes, far more than one window, so the rest can only follow once the
  // handler's reads have renewed the credit.
  EXPECT_LE(c.Uploaded(id), 65535u);
  gates_->Open("upload-gate");
  ASSERT_TRUE(c.Wait(id));
  EXPECT_EQ(c.Response(id).status, 200);
  EXPECT_EQ(c.Response(id).body, "size=1048576 sum=" + std::to_string(fnv(body)));
}

TEST_F(Http2Test, ExpectContinueIsAnsweredWhenTheHandlerReads) {
  H2Client c(port());
  const auto id = c.Submit("POST", "/upload", {{"expect", "100-continue"}}, "localhost", std::string("abc"));
  ASSERT_TRUE(c.Wait(id));
  // The handler reads the body at once, as no gate is named, and that must produce exactly one
  // interim answer.
  EXPECT_EQ(c.Response(id).informational, 1);
  EXPECT_EQ(c.Response(id).status, 200);
  EXPECT_EQ(c.Response(id).body, "size=3 sum=" + std::to_string(fnv("abc")));
}

TEST_F(Http2Test, UploadsWithCurl) {
  // A writable array, because mkstemp replaces the X's in place with the name it chose. The
  // descriptor is closed since the file is reopened by name.
  char tmpl[] = "/tmp/tessera-h2-upload-XXXXXX";
  const int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // The extra 7 bytes keep the size from being a round number, so the upload ends in a partial
  // piece.
  const std::string body = pattern(2 * 1024 * 1024 + 7);
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before curl reads it.
  std::ofstream(tmpl, std::ios::binary) << body;
  const std::string got = run("curl -sk --http2 --data-binary @" + std::string(tmpl) +
                              " https://127.0.0.1:" + std::to_string(port()) + "/upload");
  std::remove(tmpl);
  EXPECT_EQ(got, "size=" + std::to_string(body.size()) + " sum=" + std::to_string(fnv(body)));
}

TEST_F(Http2Test, AnswerBeforeTheWholeBodyStopsTheUpload) {
  H2Client c(port());
  // /small never reads its body; the rest of a large upload is refused with NO_ERROR.
  const auto id = c.Submit("POST", "/small", {}, "localhost", pattern(4 << 20));
  ASSERT_TRUE(c.Wait(id));
  EXPECT_EQ(c.Response(id).status, 200);
  EXPECT_EQ(c.Response(id).body, "<html><body>hi</body></html>");
  EXPECT_EQ(c.Response(id).resetCode, static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  // The client must have stopped before sending all 4194304 bytes.
  EXPECT_LT(c.Uploaded(id), 4u << 20);
}

ServerConfig simpleConfig() {
  ServerConfig cfg;
  cfg.Handler = [](ResponseWriter& w, Request&) { w.Write("hello"); };
  return cfg;
}

TEST(Http2Connection, ShutdownSendsGoAway) {
  Http2Server s(simpleConfig());
  H2Client c(s.Port());
  const auto id = c.Submit("GET", "/");
  ASSERT_TRUE(c.Wait(id));
  s.Shutdown();
  // RunUntil keeps reading the connection, so the GOAWAY is noticed while waiting for it.
  EXPECT_TRUE(c.RunUntil([&] { return c.GoAwayReceived(); }));
  EXPECT_EQ(c.GoAwayCode(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
  EXPECT_TRUE(c.RunUntil([&] { return c.ConnectionClosed(); }));
}

TEST(Http2Connection, IdleConnectionIsToldToGoAway) {
  auto cfg = simpleConfig();
  cfg.IdleTimeout = std::chrono::seconds(1);
  Http2Server s(std::move(cfg));
  H2Client c(s.Port());
  const auto id = c.Submit("GET", "/");
  ASSERT_TRUE(c.Wait(id));
  EXPECT_EQ(c.Response(id).body, "hello");
  // The first request has finished, so the connection is idle from here on; 15 seconds is a
  // generous limit for a 1-second timeout.
  EXPECT_TRUE(c.RunUntil([&] { return c.GoAwayReceived(); }, std::chrono::seconds(15)));
  EXPECT_EQ(c.GoAwayCode(), static_cast<std::uint32_t>(NGHTTP2_NO_ERROR));
}

// Reads raw frames until a GOAWAY; returns its error code or -1.
long readGoAwayCode(TlsConn& conn, std::chrono::seconds limit) {
  std::string in;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    char buf[4096];
    // A negative result ends the search. Zero means that nothing arrived within 100 ms, so the
    // loop goes on until the time limit.
    const int n = conn.Read(buf, sizeof buf, std::chrono::milliseconds(100));
    if (n < 0) return -1;
    in.append(buf, static_cast<std::size_t>(n));
    // One read may bring several frames or only part of one. Complete frames are consumed here,
    // and an incomplete one stays in the buffer until more bytes arrive.
    while (in.size() >= 9) {
      const auto* p = reinterpret_cast<const unsigned char*>(in.data());
      // A frame starts with 9 bytes: a 24-bit big-endian payload length, the type, the flags and a
      // 4-byte stream number. Length bytes 0, 0, 8 give 8, so that frame takes 17 bytes in all.
      const std::size_t len = (p[0] << 16) | (p[1] << 8) | p[2];
      if (in.size() < 9 + len) break;
      if (p[3] == NGHTTP2_GOAWAY && len >= 8) {
        // The payload begins at byte 9 with the last stream number, and the error code follows in
        // bytes 13 to 16. Bytes 0, 0, 0, 4 give 4, which is SETTINGS_TIMEOUT. The cast keeps a
        // high first byte from overflowing int.
        return (static_cast<long>(p[13]) << 24) | (p[14] << 16) | (p[15] << 8) | p[16];
      }
      in.erase(0, 9 + len);
    }
  }
  return -1;
}

TEST(Http2Connection, UnacknowledgedSettingsEndTheConnection) {
  Http2Server s(simpleConfig());
  TlsConn conn(s.Port());
  ASSERT_EQ(conn.Alpn(), "h2");
  // The preface and an empty SETTINGS frame; the server's SETTINGS are never acknowledged.
  const std::string preface = std::string(NGHTTP2_CLIENT_MAGIC) + std::string("\0\0\0\x04\0\0\0\0\0", 9);
  ASSERT_TRUE(conn.WriteAll(preface.data(), preface.size()));
  EXPECT_EQ(readGoAwayCode(conn, std::chrono::seconds(30)), NGHTTP2_SETTINGS_TIMEOUT);
}

TEST(Http2Connection, GarbageInsteadOfThePrefaceClosesTheConnection) {
  Http2Server s(simpleConfig());
  TlsConn conn(s.Port());
  const std::string junk = "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n";
  ASSERT_TRUE(conn.WriteAll(junk.data(), junk.size()));
  char buf[256];
  int n = 0;
  // Whatever the server still sends is read and discarded until Read reports the end. After 100
  // reads of up to 100 ms the loop gives up, n is not negative, and the check below fails.
  for (int i = 0; i < 100 && (n = conn.Read(buf, sizeof buf, std::chrono::milliseconds(100))) >= 0; ++i) {
  }
  EXPECT_EQ(n, -1) << "the connection must end";
}

}  // namespace
}  // namespace tessera::platform::http
