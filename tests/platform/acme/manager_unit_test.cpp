// Manager behaviour that needs no authority: names, policy, the plain-HTTP
// handler, Retry-After, the cache files and the back-off after failures.

#include <gtest/gtest.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/acme/cache.hpp"
#include "platform/acme/client.hpp"
#include "platform/acme/crypto.hpp"
#include "platform/acme/manager.hpp"
#include "platform/acme/pebble.hpp"
#include "platform/acme/fixtures.hpp"
#include "platform/http/recorder.hpp"
#include "platform/metrics/metrics.hpp"

namespace tessera::platform::acme {
namespace {

using tessera::testing::MakeTempDir;

// The table pairs each input with the verdict and, for accepted names, the normalised form. Names
// that could alter a cache file name, such as ones holding a slash or a plus, must be refused,
// because the cache keeps a certificate under the name followed by "+tls.pem". The NUL case passes
// an explicit length of 15, 13 characters plus the NUL and the x; without it the string would stop
// at the NUL and become the acceptable "a.example.com". The long label has 64 characters, one
// above the DNS limit of 63.
TEST(CheckServerName, AcceptsPlainHostNamesWithADotOnly) {
  struct Case {
    const char* name;
    std::string in;
    bool ok;
    std::string want;
  } cases[] = {
      {"plain", "app.example.com", true, "app.example.com"},
      {"letter case folded", "App.Example.COM", true, "app.example.com"},
      {"digits and hyphens", "a-1.b2.example", true, "a-1.b2.example"},
      {"empty", "", false, ""},
      {"no dot", "localhost", false, ""},
      {"trailing dot", "example.com.", false, ""},
      {"leading dot", ".example.com", false, ""},
      {"empty label", "a..example.com", false, ""},
      {"path separator", "../../etc/passwd.x", false, ""},
      {"slash", "a/b.example.com", false, ""},
      {"plus", "a+tls.example.com", false, ""},
      {"underscore", "a_b.example.com", false, ""},
      {"hyphen at label edge", "-a.example.com", false, ""},
      {"IPv4 address", "127.0.0.1", false, ""},
      {"NUL byte", std::string("a.example.com\0x", 15), false, ""},
      {"label too long", std::string(64, 'a') + ".com", false, ""},
  };
  for (const auto& c : cases) {
    auto got = CheckServerName(c.in);
    // This has to be an ASSERT: a wrongly refused name would otherwise reach the dereference of an
    // empty result below.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.name;
    }
  }
}

// Case is folded on both sides: the list holds mixed case, and the queries come in lower and upper
// case. Listing a host does not admit its parent domain, and an empty list refuses names instead
// of letting all of them through.
TEST(HostWhitelist, AllowsTheListedNamesInAnyLetterCase) {
  auto policy = HostWhitelist({"App.Example.com"});
  EXPECT_TRUE(policy("app.example.com"));
  EXPECT_TRUE(policy("APP.EXAMPLE.COM"));
  EXPECT_FALSE(policy("other.example.com"));
  EXPECT_FALSE(policy("example.com"));
  EXPECT_FALSE(HostWhitelist({})("app.example.com"));
}

// The clock is passed in, so the date cases are exact: 07:28:30 against a now of 07:28:00 gives
// 30. A date already passed gives 0 and not a negative wait. Zero and no value differ: 0 means the
// header was understood and asks for no wait, while an absent, negative, unreadable or oversized
// value gives nullopt.
TEST(ParseRetryAfter, ReadsSecondsAndDates) {
  auto now = std::chrono::system_clock::from_time_t(1445412480);  // Wed, 21 Oct 2015 07:28:00 GMT
  struct Case {
    const char* name;
    std::string in;
    std::optional<long> want;
  } cases[] = {
      {"seconds", "120", 120},
      {"seconds with blanks", " 3 ", 3},
      {"zero", "0", 0},
      {"date ahead", "Wed, 21 Oct 2015 07:28:30 GMT", 30},
      {"date passed", "Wed, 21 Oct 2015 07:00:00 GMT", 0},
      {"absent", "", std::nullopt},
      {"negative", "-5", std::nullopt},
      {"garbage", "soon", std::nullopt},
      {"huge", "99999999999999", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseRetryAfter(c.in, now);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.name;
    if (got) {
      EXPECT_EQ(got->count(), *c.want) << c.name;
    }
  }
}

// Gives each test a manager with a cache directory of its own and no authority configured, since
// the requests made here are answered without one.
class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = MakeTempDir("acme-handler");
    Options o;
    o.CacheDir = dir_ + "/cache";
    manager_ = std::make_unique<Manager>(std::move(o));
  }
  void TearDown() override {
    // The manager goes before its directory, so nothing it owns can still be using the files when
    // they are removed.
    manager_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string dir_;
  std::unique_ptr<Manager> manager_;
};

// The redirect names port 443 when the Host header carried a port, whatever that port was, and
// leaves the port out otherwise: "app.example.com:8080" becomes "app.example.com:443", while
// "app.example.com" stays as it is. An IPv6 literal keeps its brackets, so its own colons are not
// taken for a port. The challenge path is decided before the method, which is why a POST there
// gets 404 and not the 400 of other POSTs.
TEST_F(HandlerTest, RedirectsReadsToHTTPSAndRefusesOtherMethods) {
  struct Case {
    const char* name;
    std::string method, target, host;
    int code;
    std::string location, body;
  } cases[] = {
      {"GET with port 80", "GET", "/a?b=1", "app.example.com:80", 302, "https://app.example.com:443/a?b=1",
       ""},
      {"GET without port", "GET", "/a?b=1", "app.example.com", 302, "https://app.example.com/a?b=1", ""},
      {"other port becomes 443", "GET", "/", "app.example.com:8080", 302, "https://app.example.com:443/", ""},
      {"IPv6 literal", "GET", "/x", "[::1]:80", 302, "https://[::1]:443/x", ""},
      {"IPv6 without port", "GET", "/x", "[::1]", 302, "https://[::1]/x", ""},
      {"HEAD", "HEAD", "/p", "app.example.com", 302, "https://app.example.com/p", ""},
      {"escaped path kept", "GET", "/a%20b/c", "h.example.com", 302, "https://h.example.com/a%20b/c", ""},
      {"POST", "POST", "/login", "app.example.com", 400, "", "Use HTTPS\n"},
      {"PUT", "PUT", "/", "app.example.com", 400, "", "Use HTTPS\n"},
      {"DELETE", "DELETE", "/x", "app.example.com", 400, "", "Use HTTPS\n"},
      {"challenge without pending", "GET", "/.well-known/acme-challenge/abc", "app.example.com", 404, "",
       "acme: no challenge pending for this token\n"},
      {"challenge POST without pending", "POST", "/.well-known/acme-challenge/abc", "app.example.com", 404,
       "", "acme: no challenge pending for this token\n"},
  };
  auto h = manager_->HTTPHandler();
  for (const auto& c : cases) {
    auto r = http::NewRequest(c.method, c.target);
    // The target holds just the path and query, so the host the redirect is built from has to be
    // set separately.
    r.Host = c.host;
    http::ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(w.Code, c.code) << c.name;
    EXPECT_EQ(w.SentHeader.Get("Location"), c.location) << c.name;
    // Redirect bodies are left unchecked; the table's empty body for a 302 is a filler, not an
    // expectation.
    if (c.code != 302) {
      EXPECT_EQ(w.Body, c.body) << c.name;
      EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
    }
  }
}

TEST(DirCache, KeepsFilesPrivateAndRefusesUnsafeNames) {
  std::string dir = MakeTempDir("acme-dircache");
  // The parent is opened to everyone, so the 0700 and 0600 checked below must come from the modes
  // the cache sets itself.
  std::filesystem::permissions(dir, std::filesystem::perms::all);
  DirCache cache(dir + "/sub");
  ASSERT_TRUE(cache.Put("a.example.com+tls.pem", "one"));
  ASSERT_TRUE(cache.Put("a.example.com+tls.pem", "two"));
  EXPECT_EQ(cache.Get("a.example.com+tls.pem").value().value(), "two");
  // Get answers in two layers: the outer result fails on an error, the inner optional is empty
  // when there is no such entry. A missing name is therefore a success without a value.
  EXPECT_FALSE(cache.Get("missing").value().has_value());
  struct stat st {};
  ASSERT_EQ(::stat((dir + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir + "/sub/a.example.com+tls.pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // No temporary files are left behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir + "/sub"), {}), 1);

  // Names that are empty, begin with a dot or contain a slash must fail in the outer result, for
  // reads as well as writes, and not pass as merely missing entries.
  for (const char* bad : {"", ".", "..", "../x", "a/b", ".hidden"}) {
    EXPECT_FALSE(cache.Put(bad, "x")) << bad;
    EXPECT_FALSE(cache.Get(bad)) << bad;
  }
  ASSERT_TRUE(cache.Delete("a.example.com+tls.pem"));
  EXPECT_FALSE(cache.Get("a.example.com+tls.pem").value().has_value());
  std::filesystem::remove_all(dir);
}

// An authority that accepts connections and drops them at once, counting them.
class DeadAuthority {
 public:
  DeadAuthority() {
    // The address is zeroed, so the port asked for is 0 and the system picks a free one;
    // getsockname reads back which it was. Listening starts before the constructor returns, so a
    // client can connect as soon as the object exists, even before the thread runs.
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        // The wait is cut into 50 ms slices so that the loop looks at stop_ regularly; a plain
        // blocking accept would keep the destructor's join waiting for one more client.
        if (::poll(&p, 1, 50) == 1) {
          int c = ::accept(fd_, nullptr, nullptr);
          if (c >= 0) {
            // Counted before the close, so a client that has seen its connection dropped finds it
            // included in Connections().
            ++connections_;
            ::close(c);
          }
        }
      }
    });
  }
  ~DeadAuthority() {
    stop_ = true;
    // The descriptor is closed after the join, because the thread polls it until it has ended.
    thread_.join();
    ::close(fd_);
  }
  int Port() const { return port_; }
  int Connections() const { return connections_; }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

TEST(Backoff, AFailedIssuanceIsNotRetriedAtOnce) {
  DeadAuthority authority;
  std::string dir = MakeTempDir("acme-backoff");
  Options o;
  o.CacheDir = dir + "/cache";
  o.DirectoryURL = "https://127.0.0.1:" + std::to_string(authority.Port()) + "/dir";
  // An hour is far longer than the test runs, so the repeated calls below all fall within the
  // wait.
  o.BackoffMin = std::chrono::hours(1);
  Manager m(std::move(o));

  auto first = m.GetCertificate("down.example.com");
  ASSERT_FALSE(first);
  // One issuance may open more than one connection, so the number is recorded here and compared
  // later instead of being expected to be exactly 1.
  int seen = authority.Connections();
  EXPECT_GE(seen, 1);

  for (int i = 0; i < 3; ++i) {
    auto again = m.GetCertificate("down.example.com");
    ASSERT_FALSE(again);
    EXPECT_NE(again.error().find("will retry later"), std::string::npos) << again.error();
  }
  EXPECT_EQ(authority.Connections(), seen) << "the authority must not be asked again during the back-off";
  std::filesystem::remove_all(dir);
}

TEST(Manager, RefusedNamesNeverReachTheAuthority) {
  DeadAuthority authority;
  std::string dir = MakeTempDir("acme-refused");
  Options o;
  o.CacheDir = dir + "/cache";
  o.DirectoryURL = "https://127.0.0.1:" + std::to_string(authority.Port()) + "/dir";
  o.HostPolicy = HostWhitelist({"app.example.com"});
  Manager m(std::move(o));
  // "other.example.com" is well formed and fails on the policy; the other names are malformed as
  // host names. Both kinds of refusal have to come before any connection and any write to the
  // cache.
  for (const char* name : {"", "localhost", "other.example.com", "../app.example.com"}) {
    EXPECT_FALSE(m.GetCertificate(name)) << name;
  }
  EXPECT_EQ(authority.Connections(), 0);
  // Nothing, not even the account key, is written for a refused name.
  EXPECT_FALSE(std::filesystem::exists(dir + "/cache"));
  std::filesystem::remove_all(dir);
}

// An authority that refuses every request with 429, with or without Retry-After.
class RefusingAuthority {
 public:
  explicit RefusingAuthority(std::string retryAfter) : dir_(MakeTempDir("acme-refusing")) {
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=ca"
        " -addext subjectAltName=IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
    http::ServerConfig cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.CertFile = dir_ + "/cert.pem";
    cfg.KeyFile = dir_ + "/key.pem";
    // retryAfter is captured by value because the handler outlives the constructor's parameter.
    // The headers are set before WriteHeader, which sends them off with the status.
    cfg.Handler = [this, retryAfter](http::ResponseWriter& w, http::Request&) {
      ++requests_;
      if (!retryAfter.empty()) w.Header().Set("Retry-After", retryAfter);
      w.Header().Set("Content-Type", "application/problem+json");
      w.WriteHeader(429);
      w.Write(R"({"type":"urn:ietf:params:acme:error:rateLimited","detail":"too many certificates"})");
    };
    server_ = std::make_unique<tessera::testing::Serving>(std::move(cfg), true);
    if (server_->Port() == 0) throw std::runtime_error("the authority did not start: " + server_->Error());
  }
  ~RefusingAuthority() {
    // The server is stopped first: its handler uses this object, and its certificate files lie in
    // the directory removed next.
    server_.reset();
    std::filesystem::remove_all(dir_);
  }
  std::string DirectoryURL() const { return "https://127.0.0.1:" + std::to_string(server_->Port()) + "/dir"; }
  std::string CAFile() const { return dir_ + "/cert.pem"; }
  int Requests() const { return requests_; }

 private:
  std::string dir_;
  std::atomic<int> requests_{0};
  std::unique_ptr<tessera::testing::Serving> server_;
};

// With both back-off bounds at 1 s, the second call after 1.5 s is past the short wait, so without
// Retry-After the authority is asked again. With 7200 it must still be waiting, which also shows
// that BackoffMax does not cap what the authority asked for.
TEST(Backoff, ARateLimitIsWaitedOutAsTheAuthorityAsks) {
  struct Case {
    const char* name;
    std::string retryAfter;
    bool askedAgain;
  } cases[] = {
      {"no Retry-After: the short back-off applies", "", true},
      {"Retry-After longer than the back-off wins", "7200", false},
  };
  for (const auto& c : cases) {
    RefusingAuthority authority(c.retryAfter);
    std::string dir = MakeTempDir("acme-ratelimit");
    Options o;
    o.CacheDir = dir + "/cache";
    o.DirectoryURL = authority.DirectoryURL();
    o.CAFile = authority.CAFile();
    o.BackoffMin = std::chrono::seconds(1);
    o.BackoffMax = std::chrono::seconds(1);
    Manager m(std::move(o));

    auto first = m.GetCertificate("busy.example.com");
    ASSERT_FALSE(first) << c.name;
    // The problem document's detail has to reach the caller's error, which also proves that the
    // failure was the 429 and not a TLS or connection error.
    EXPECT_NE(first.error().find("too many certificates"), std::string::npos)
        << c.name << ": " << first.error();
    int seen = authority.Requests();
    ASSERT_GE(seen, 1) << c.name;

    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    auto second = m.GetCertificate("busy.example.com");
    ASSERT_FALSE(second) << c.name;
    EXPECT_EQ(authority.Requests() > seen, c.askedAgain) << c.name << ": " << second.error();
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace tessera::platform::acme

namespace tessera::platform::acme {
namespace {

// Reads the counter from the default metrics registry, which other tests in the same process may
// also have raised, so callers compare it with a value taken beforehand.
std::int64_t renewals(const std::string& outcome) {
  return metrics::Default()
      .Counter("tessera_acme_renewals_total", "ACME certificate renewals by outcome.", {"outcome"})
      .With({outcome})
      .Value();
}

// A cached certificate is at hand without asking the authority; its renewal
// against an authority that is down counts as a failed renewal.
TEST(Manager, CachedCertificatesShowTheirExpiryAndFailedRenewalsCount) {
  DeadAuthority authority;
  std::string dir = MakeTempDir("acme-expiry");
  const std::string name = "cached.example.com";
  std::filesystem::create_directories(dir + "/cache");
  // Written before the manager exists, as if left by an earlier run. The certificate has a day
  // left, which makes it due for renewal as soon as it is loaded.
  tessera::testing::WriteFile(dir + "/cache/" + name + "+tls.pem", tessera::testing::NearExpiryCertificate(name).bundle);
  const auto failedBefore = renewals("failure");
  const auto okBefore = renewals("success");
  Options o;
  o.CacheDir = dir + "/cache";
  o.DirectoryURL = "https://127.0.0.1:" + std::to_string(authority.Port()) + "/dir";
  // The long back-off keeps a second failed attempt from being counted while the test polls, so
  // the rise can be checked as exactly 1.
  o.BackoffMin = std::chrono::hours(1);
  Manager m(std::move(o));

  // Empty although the file is on disk: a certificate is listed once it has been loaded, which the
  // HasCertificate(name) call below brings about. The connection count is checked before that
  // call, since loading the certificate lets the renewer contact the authority.
  EXPECT_TRUE(m.Expiries().empty());
  EXPECT_FALSE(m.HasCertificate("other.example.com"));
  EXPECT_FALSE(m.HasCertificate("nodot"));
  EXPECT_EQ(authority.Connections(), 0) << "asking whether a certificate is at hand never orders one";
  ASSERT_TRUE(m.HasCertificate(name));
  const auto expiries = m.Expiries();
  ASSERT_EQ(expiries.size(), 1u);
  EXPECT_EQ(expiries[0].first, name);
  const auto left = expiries[0].second - std::chrono::system_clock::now();
  // The certificate was made to expire 86400 seconds after its creation, so slightly less than 24
  // hours remain; the lower bound leaves an hour for a slow run.
  EXPECT_GT(left, std::chrono::hours(23));
  EXPECT_LE(left, std::chrono::hours(24));

  // The renewer takes the certificate, now known, and fails against the dead authority.
  for (int i = 0; i < 2000 && renewals("failure") == failedBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(renewals("failure"), failedBefore + 1);
  EXPECT_EQ(renewals("success"), okBefore);
  // The old certificate still serves.
  EXPECT_TRUE(m.HasCertificate(name));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace tessera::platform::acme
