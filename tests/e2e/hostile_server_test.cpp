// Attacks on the serving core over real sockets, against production mode on
// its own certificate: slow clients, connection floods, attacks that try to
// fill the handler pool, HTTP/2 header and reset abuse, descriptor
// exhaustion. Each runs while a probe client keeps asking for a page; the
// probe must always be answered. Limits are set small through the
// environment so that each attack is quick.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <thread>

#include "e2e/hostile.hpp"
#include "e2e/users_fixture.hpp"

namespace tessera::e2e {
namespace {

using namespace hostile;

TEST(SlowClients, HeadsThatNeverEndAreClosedAtTheirDeadline) {
  ProductionServer server;
  Probe probe(server.port());
  struct Case {
    std::string name;
    int port;
    bool tls;
    bool handshake;
  };
  const std::vector<Case> cases = {
      {"one header byte at a time over TLS", server.port(), true, true},
      {"one header byte at a time, plain HTTP", server.plainPort(), false, true},
  };
  std::vector<std::unique_ptr<RawConn>> conns;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    conns.push_back(std::make_unique<RawConn>(
        cases[i].port,
        RawConn::Options{.localAddress = AttackerAddress(static_cast<int>(i)), .tls = cases[i].tls}));
    ASSERT_TRUE(conns.back()->Ok()) << cases[i].name;
    ASSERT_TRUE(conns.back()->Send("GET / HTTP/1.1\r\nHost: localhost\r\nX-Slow: "));
  }
  // A byte every 200 ms keeps the connection busy but never ends the head;
  // HEADER_TIMEOUT=1 counts from the first byte, so the close must come, and
  // well within this bound.
  std::vector<bool> closed(cases.size(), false);
  const auto end = Clock::now() + 15s;
  while (Clock::now() < end && std::find(closed.begin(), closed.end(), false) != closed.end()) {
    for (std::size_t i = 0; i < cases.size(); ++i) {
      if (closed[i]) continue;
      if (!conns[i]->Send("a") || conns[i]->ClosedWithin(1ms)) closed[i] = true;
    }
    std::this_thread::sleep_for(200ms);
  }
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(closed[i]) << cases[i].name;
  ExpectServed(probe, "slow heads");
}

TEST(SlowClients, AHandshakeThatNeverComesIsClosed) {
  ProductionServer server;
  // TCP only, not a byte of the ClientHello: the handshake deadline (10 s) closes it.
  RawConn idle(server.port(), RawConn::Options{.localAddress = AttackerAddress(0), .handshake = false});
  ASSERT_TRUE(idle.Ok());
  EXPECT_TRUE(idle.ClosedWithin(40s));
  EXPECT_EQ(Get(server.port(), "/").status, 200);
}

TEST(SlowClients, TheHeadDeadlineDoesNotShortenASlowBody) {
  ProductionServer server;
  RawConn c(server.port(), RawConn::Options{.localAddress = AttackerAddress(0)});
  ASSERT_TRUE(c.Ok());
  ASSERT_TRUE(c.Send("POST /api/data HTTP/1.1\r\nHost: localhost\r\nContent-Length: 6\r\n\r\n"));
  // Three seconds of body, three times the head's deadline: the body has the read time-out of its own.
  for (char b : std::string("abcdef")) {
    std::this_thread::sleep_for(500ms);
    ASSERT_TRUE(c.Send(std::string(1, b)));
  }
  EXPECT_EQ(StatusOf(c.ReadAnswer()), 200);
}

TEST(ConnectionCaps, OneAddressHoldsAtMostItsShare) {
  ProductionServer server;
  const std::string greedy = AttackerAddress(0);
  std::vector<std::unique_ptr<RawConn>> held;
  for (int i = 0; i < 8; ++i) {
    held.push_back(std::make_unique<RawConn>(server.port(), RawConn::Options{.localAddress = greedy}));
    ASSERT_TRUE(held.back()->Ok()) << i;
  }
  // The ninth is closed at once (its handshake fails, or the socket closes before any answer).
  {
    RawConn ninth(server.port(), RawConn::Options{.localAddress = greedy});
    EXPECT_TRUE(!ninth.Ok() || ninth.ClosedWithin(10s));
  }
  // Others are not concerned.
  Request other;
  other.localAddress = AttackerAddress(1);
  EXPECT_EQ(Do(server.port(), other).status, 200);
  // One of the eight leaves: the address may connect again.
  held.pop_back();
  bool again = false;
  for (int i = 0; i < 50 && !again; ++i) {
    Request r;
    r.localAddress = greedy;
    again = Do(server.port(), r).status == 200;
    if (!again) std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(again);
}

// The four ways of holding a handler each without end: each is run above the
// count of handler threads the old pool had (4096), spread over addresses so
// that the per-address cap does not stop it first.
TEST(PoolFilling, AttacksThatWaitForeverLeaveEveryoneElseServed) {
  ProductionServer server(Env{{"MAX_CONNS_PER_IP", "64"}, {"LOGIN_MAX_FAILURES", "1000000"}});
  constexpr int kH2Connections = 18;
  // Past the old pool's 4096 threads in the plain build; the sanitizer builds
  // pay some twenty times as much per TLS handshake on both ends, so they hold
  // fewer connections, still far more than there are threads.
  const int kHttp1Connections = Sanitized() ? 600 : 4300;
  struct Attack {
    std::string name;
    std::function<void(std::vector<std::unique_ptr<H2Attacker>>&, std::vector<std::unique_ptr<RawConn>>&)>
        start;
  };
  const std::vector<Attack> attacks = {
      {"HTTP/2 sign-ins whose body never comes",
       [&](auto& h2, auto&) {
         for (int c = 0; c < kH2Connections; ++c) {
           h2.push_back(
               std::make_unique<H2Attacker>(server.port(), H2Attacker::Options{AttackerAddress(c / 8)}));
           for (int s = 0; s < 250; ++s)
             h2.back()->Open("POST", "/Login",
                             {{"content-type", "application/json"}, {"content-length", "100"}},
                             H2Attacker::Body::Stalled);
           h2.back()->Flush();
         }
       }},
      {"HTTP/2 downloads into a zero window",
       [&](auto& h2, auto&) {
         for (int c = 0; c < kH2Connections; ++c) {
           h2.push_back(
               std::make_unique<H2Attacker>(server.port(), H2Attacker::Options{AttackerAddress(c / 8), 0}));
           for (int s = 0; s < 250; ++s) h2.back()->Open("GET", "/big.bin");
           h2.back()->Flush();
         }
       }},
      {"HTTP/1.1 bodies that stop after a byte",
       [&](auto&, auto& raw) {
         for (int i = 0; i < kHttp1Connections; ++i) {
           raw.push_back(std::make_unique<RawConn>(
               server.port(), RawConn::Options{.localAddress = AttackerAddress(i / 60)}));
           raw.back()->Send("POST /Login HTTP/1.1\r\nHost: localhost\r\nContent-Length: 1000\r\n\r\n{");
         }
       }},
      {"HTTP/1.1 readers that never read",
       [&](auto&, auto& raw) {
         for (int i = 0; i < kHttp1Connections; ++i) {
           raw.push_back(std::make_unique<RawConn>(
               server.port(),
               RawConn::Options{.localAddress = AttackerAddress(i / 60), .receiveBuffer = 4096}));
           raw.back()->Send("GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n");
         }
       }},
  };
  for (const auto& attack : attacks) {
    std::vector<std::unique_ptr<H2Attacker>> h2;
    std::vector<std::unique_ptr<RawConn>> raw;
    attack.start(h2, raw);
    for (auto& a : h2) a->Pump(20ms);
    const Usage during = server.usage();
    Probe probe(server.port());
    // Hold the attack for a while: the probe asks every 50 ms.
    for (int i = 0; i < 15; ++i) {
      for (auto& a : h2) a->Pump(10ms);
      std::this_thread::sleep_for(200ms);
    }
    ExpectServed(probe, attack.name);
    std::printf("[ usage    ] %s: rss %ld MiB, %d threads, %d descriptors\n", attack.name.c_str(),
                during.rssKiB / 1024, during.threads, during.descriptors);
    ASSERT_TRUE(server.running()) << attack.name;
  }
}

TEST(Http2Abuse, HeaderListsHeldByStalledStreamsHaveABudget) {
  ProductionServer server(Env{{"MAX_CONNS_PER_IP", "64"}});
  const Usage before = server.usage();
  // Each stream: 60 copies of one 4000-byte field, sent once and then as
  // one-byte references to the compression table; about 240 KB decoded for
  // some sixty bytes on the wire, held while the body never comes.
  std::vector<std::pair<std::string, std::string>> padding;
  for (int i = 0; i < 60; ++i) padding.emplace_back("x-pad", std::string(4000, 'p'));
  std::vector<std::unique_ptr<H2Attacker>> conns;
  for (int c = 0; c < 4; ++c) {
    conns.push_back(std::make_unique<H2Attacker>(server.port(), H2Attacker::Options{AttackerAddress(0)}));
    for (int s = 0; s < 250; ++s) conns.back()->Open("POST", "/Login", padding, H2Attacker::Body::Stalled);
    conns.back()->Flush();
  }
  Probe probe(server.port());
  for (int i = 0; i < 30; ++i)
    for (auto& c : conns) c->Pump(50ms);
  ExpectServed(probe, "HTTP/2 header budget");
  const Usage during = server.usage();
  for (std::size_t c = 0; c < conns.size(); ++c) {
    // Past the budget new streams are refused, or the connection is told to calm down.
    EXPECT_TRUE(conns[c]->refused > 0 ||
                (conns[c]->goAway && conns[c]->goAwayCode == NGHTTP2_ENHANCE_YOUR_CALM))
        << "connection " << c << ": refused " << conns[c]->refused;
  }
  // 1000 streams of 240 KB would be 240 MB of headers alone; the budget keeps it to a few MB per connection.
  if (!Sanitized()) {
    EXPECT_LT(during.rssKiB - before.rssKiB, 100 * 1024) << "rss " << during.rssKiB << " KiB";
  }
  std::printf("[ usage    ] header budget: rss %ld -> %ld MiB\n", before.rssKiB / 1024, during.rssKiB / 1024);
}

TEST(Http2Abuse, RapidResetOfSignInsIsCutShort) {
  // The throttle would stop the sign-ins by itself: out of the way here.
  ProductionServer server(Env{{"LOGIN_MAX_FAILURES", "1000000"}});
  H2Attacker a(server.port(), H2Attacker::Options{AttackerAddress(0)});
  Probe probe(server.port());
  int sent = 0;
  const std::string body = R"({"login":"admin","password":"guess"})";
  for (; sent < 5000 && a.Ok(); ++sent) {
    const auto id =
        a.Open("POST", "/Login", {{"content-type", "application/json"}}, H2Attacker::Body::Given, body);
    a.Flush();
    a.Reset(id);
    if (sent % 50 == 49) a.Pump(1ms);
  }
  a.Pump(2s);
  ExpectServed(probe, "rapid reset of POST /Login");
  EXPECT_TRUE(a.goAway) << "after " << sent << " resets";
  EXPECT_EQ(a.goAwayCode, static_cast<std::uint32_t>(NGHTTP2_ENHANCE_YOUR_CALM));
  // The work of reset streams is dropped before it runs: far fewer password
  // checks than streams (each failed check writes one "Login failure" line).
  std::this_thread::sleep_for(1s);
  const std::string out = server.started.process.Stdout();
  std::size_t checks = 0;
  for (std::size_t at = 0; (at = out.find("Login failure", at)) != std::string::npos; ++at) ++checks;
  EXPECT_LT(checks, 300u) << "of " << sent << " streams";
  std::printf("[ usage    ] rapid reset: %d streams sent, %zu password checks ran\n", sent, checks);
}

// More sign-ins at once than the worker lane queues: the surplus is told to
// come back (503 with Retry-After) at once instead of waiting, and requests
// that need no lane are served meanwhile.
TEST(SignInBurst, TheWorkerLaneShedsWhatItCannotQueue) {
  ProductionServer server(Env{{"MAX_CONNS_PER_IP", "64"}, {"LOGIN_MAX_FAILURES", "1000000"}});
  const std::string body = R"({"login":"admin","password":"guess"})";
  std::vector<std::unique_ptr<H2Attacker>> conns;
  // 40 x 32 sign-ins: above the lane's queue (64 per core) on any machine of up to 19 cores.
  for (int c = 0; c < 40; ++c) {
    conns.push_back(std::make_unique<H2Attacker>(server.port(), H2Attacker::Options{AttackerAddress(0)}));
    for (int s = 0; s < 32; ++s)
      conns.back()->Open("POST", "/Login", {{"content-type", "application/json"}}, H2Attacker::Body::Given,
                         body);
    conns.back()->Flush();
  }
  Probe probe(server.port());
  int answered = 0;
  for (int round = 0; round < 600 && answered < 40 * 32; ++round) {
    answered = 0;
    for (auto& c : conns) {
      c->Pump(5ms);
      answered += c->answered;
    }
  }
  ExpectServed(probe, "a burst of sign-ins");
  std::map<int, int> statuses;
  int retryAfter = 0;
  for (auto& c : conns) {
    for (auto [status, n] : c->statuses) statuses[status] += n;
    retryAfter += c->retryAfter;
  }
  EXPECT_EQ(answered, 40 * 32);
  EXPECT_GT(statuses[403], 0) << "some were checked";
  // Under the sanitizers the server reads the burst slower than the lane
  // checks it, so the queue may never fill; what is shed is still answered right.
  if (!Sanitized()) {
    EXPECT_GT(statuses[503], 0) << "the surplus was shed";
  }
  EXPECT_EQ(retryAfter, statuses[503]) << "every 503 says when to come back";
  EXPECT_EQ(statuses[403] + statuses[503], answered);
  std::printf("[ usage    ] sign-in burst: %d checked, %d shed\n", statuses[403], statuses[503]);
}

TEST(Descriptors, AFullTableStillLetsANewClientIn) {
  // The server starts with a small descriptor table, and idle connections from
  // many addresses (each within its cap) fill it.
  rlimit saved{};
  getrlimit(RLIMIT_NOFILE, &saved);
  rlimit small = saved;
  small.rlim_cur = 512;
  setrlimit(RLIMIT_NOFILE, &small);
  std::unique_ptr<ProductionServer> server;
  try {
    server = std::make_unique<ProductionServer>();
  } catch (...) {
    setrlimit(RLIMIT_NOFILE, &saved);
    throw;
  }
  setrlimit(RLIMIT_NOFILE, &saved);
  std::vector<std::unique_ptr<RawConn>> idle;
  for (int i = 0; i < 700; ++i)
    idle.push_back(std::make_unique<RawConn>(
        server->port(), RawConn::Options{.localAddress = AttackerAddress(i / 8), .handshake = false}));
  Probe probe(server->port());
  std::this_thread::sleep_for(3s);
  const Usage full = server->usage();
  ExpectServed(probe, "descriptor table full of idle connections");
  std::printf("[ usage    ] descriptors: %d open of 512\n", full.descriptors);
  EXPECT_LE(full.descriptors, 512);
  ASSERT_TRUE(server->running()) << server->started.process.Stderr().substr(0, 4000);
}

// A client that sends its whole body without waiting (curl, a browser form)
// must still read the 413 that came before its upload ended: the server stops
// reading, yet does not reset the connection under the answer.
TEST(EarlyAnswers, AClientStillUploadingReadsIts413) {
  ProductionServer server(Env{{"MAX_CONNS_PER_IP", "64"}});
  const std::string body(4 << 20, ' ');
  for (const auto& framing : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"Transfer-Encoding", "chunked"}}}) {
    for (int i = 0; i < 5; ++i) {
      auto r = users::call(server.port(), "POST", "/Login", nullptr, body, Proto::Http1, framing);
      EXPECT_EQ(r.status, 413) << (framing.empty() ? "with a length" : "chunked") << ": " << r.error;
    }
  }
}

TEST(OwnAnswers, CarryTheSecurityHeaders) {
  ProductionServer server;
  struct Case {
    std::string name, request;
    int status;
  };
  const std::vector<Case> cases = {
      {"malformed request line", "GET\r\n\r\n", 400},
      {"long target", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\nHost: localhost\r\n\r\n", 414},
      {"long field", "GET / HTTP/1.1\r\nHost: localhost\r\nX-A: " + std::string(70000, 'a') + "\r\n\r\n",
       431},
      {"unknown coding", "POST / HTTP/1.1\r\nHost: localhost\r\nTransfer-Encoding: xchunked\r\n\r\n", 501},
  };
  for (const auto& c : cases) {
    RawConn conn(server.port());
    ASSERT_TRUE(conn.Ok());
    conn.Send(c.request);
    const std::string answer = conn.ReadAnswer();
    EXPECT_EQ(StatusOf(answer), c.status) << c.name << ": " << answer.substr(0, 200);
    for (const char* h : {"Strict-Transport-Security", "X-Content-Type-Options", "Referrer-Policy",
                          "X-XSS-Protection", "Content-Security-Policy"})
      EXPECT_FALSE(HeaderOf(answer, h).empty()) << c.name << " lacks " << h;
  }
}

}  // namespace
}  // namespace tessera::e2e
