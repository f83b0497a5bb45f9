// Production mode of the real binary against a local ACME authority (pebble):
// certificates per server name, the cache across restarts, the host policy and
// the plain-HTTP listener.

#include <gtest/gtest.h>
#include <sys/stat.h>


#include "e2e/support.hpp"
#include "platform/acme/pebble.hpp"
#include "support/ports.hpp"

namespace tessera::e2e {
namespace {

using tessera::testing::Fetch;
using tessera::testing::FetchResult;
using tessera::testing::Pebble;

// A relative path: the server resolves it in its work directory, where the first test looks for
// it.
const std::string cacheDir = "acme-cache";

// Each test starts servers through Start and connects through Visit. The work directory, the ports
// and the authority belong to the fixture, not to a server, so a second Start in the same test
// finds the cache of the first and the same order count.
class ProductionMode : public ::testing::Test {
 protected:
  void SetUp() override { NewAuthority(); }

  // Pebble validates challenges on the plain-HTTP port, so that port is fixed
  // before the authority starts.
  void NewAuthority() {
    pebble_.reset();
    // Both ports change here, so a server started earlier no longer matches what Visit uses.
    httpPort_ = FreePort();
    httpsPort_ = FreePort();
    pebble_ = std::make_unique<Pebble>(httpPort_);
  }

  // The ports were only free when they were picked: a server that lost one of
  // them to another process ends saying so, and starts again on a new one.
  std::unique_ptr<Process> Start(const std::string& hostname, const std::string& acmeHosts = "") {
    // Gathers the stderr of each lost race for the final message, should all 20 tries fail.
    std::string lost;
    for (int race = 0; race < 20; ++race) {
      auto p = std::make_unique<Process>(
          dir_,
          std::vector<std::string>{"-https_port", std::to_string(httpsPort_), "-http_port",
                                   std::to_string(httpPort_), "-letsencrypt_cache", cacheDir},
          std::map<std::string, std::string>{{"ACME_DIRECTORY_URL", pebble_->DirectoryURL()},
                                             {"ACME_CA_FILE", pebble_->CAFile()},
                                             {"HOSTNAME", hostname},
                                             {"ACME_HOSTS", acmeHosts}});
      if (p->WaitForPort(httpsPort_) && p->WaitForPort(httpPort_)) return p;
      // The process has to end before its stderr is complete enough to search.
      p->Wait();
      const std::string err = p->Stderr();
      // Only a lost port is worth another try; any other failure would come back, so it is thrown
      // with the output.
      if (!tessera::testing::LostPortRace(err)) {
        throw std::runtime_error("the server did not start; stdout:\n" + p->Stdout() + "\nstderr:\n" + err);
      }
      lost += err;
      // The colons on both sides keep one port from matching inside another: ":8443:" is not found
      // in ":18443:".
      if (err.find(":" + std::to_string(httpsPort_) + ":") != std::string::npos) {
        // The authority was given the HTTP port alone, so this one can change without replacing
        // it.
        httpsPort_ = FreePort();
      } else if (pebble_->Orders() == 0) {
        // Nothing issued yet: a new authority can validate on a new port.
        NewAuthority();
      } else {
        // A restart after issuance serves the cached certificates; the
        // authority is not asked to validate again.
        httpPort_ = FreePort();
      }
    }
    throw std::runtime_error("every port picked was taken before the server bound it:\n" + lost);
  }

  // A verifying TLS client: the name resolves to loopback and only pebble's root is trusted.
  FetchResult Visit(const std::string& name) {
    return Fetch("https://" + name + ":" + std::to_string(httpsPort_) + "/", pebble_->RootFile(),
                 name + ":" + std::to_string(httpsPort_) + ":127.0.0.1");
  }

  WorkDir dir_;
  int httpPort_ = 0;
  int httpsPort_ = 0;
  std::unique_ptr<Pebble> pebble_;
};

TEST_F(ProductionMode, CertificateChainsToTheAuthorityIsCachedAndSurvivesARestart) {
  auto server = Start("app.example.com");
  auto first = Visit("app.example.com");
  ASSERT_EQ(first.Error, "") << server->Stderr() << pebble_->Log();
  EXPECT_EQ(first.Status, 200);
  // The first handshake places the order; the later counts must stay at 1 to show that the
  // certificate is reused.
  EXPECT_EQ(pebble_->Orders(), 1);

  auto second = Visit("app.example.com");
  EXPECT_EQ(second.Error, "");
  EXPECT_EQ(pebble_->Orders(), 1) << "the second handshake must be served without a new order";

  struct stat st {};
  std::string cache = (dir_.Path() / cacheDir).string();
  ASSERT_EQ(::stat(cache.c_str(), &st), 0);
  // The cache holds private keys, so the directory and its files must be closed to group and
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  int files = 0;
  for (const auto& entry : fs::directory_iterator(cache)) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    ++files;
  }
  // An exact count, so a challenge or temporary file left behind would fail it.
  EXPECT_EQ(files, 2) << "the account key and one certificate";

  // Stopped by hand because the assignment below runs Start first and drops the old Process only
  // afterwards; the old server would still hold both ports.
  server->Stop();
  server = Start("app.example.com");
  auto afterRestart = Visit("app.example.com");
  EXPECT_EQ(afterRestart.Error, "") << server->Stderr();
  EXPECT_EQ(afterRestart.Status, 200);
  EXPECT_EQ(pebble_->Orders(), 1) << "a restart must reuse the cached certificate";
}

TEST_F(ProductionMode, WithHostnameOnlyThatNameGetsACertificate) {
  auto server = Start("app.example.com");
  for (const std::string name : {"other.example.com", "localhost"}) {
    auto refused = Visit(name);
    EXPECT_NE(refused.Error, "") << name << ": the handshake must fail";
  }
  // Checked before the allowed name is visited, since that visit places an order of its own.
  EXPECT_EQ(pebble_->Orders(), 0) << "a refused name must not reach the authority";

  auto allowed = Visit("app.example.com");
  EXPECT_EQ(allowed.Error, "") << server->Stderr();
  EXPECT_EQ(allowed.Status, 200);
  EXPECT_EQ(pebble_->Orders(), 1);
  EXPECT_TRUE(server->Running());
}

TEST_F(ProductionMode, WithoutHostnameOnlyTheListedNamesGetCertificates) {
  // The spaces and the trailing comma are deliberate: names are trimmed, and the empty last item
  // must not matter.
  auto server = Start("", " one.example.com, two.example.org ,");
  for (const std::string name : {"localhost", "three.example.net", "made-up.example.com"}) {
    auto refused = Visit(name);
    EXPECT_NE(refused.Error, "") << name << ": the handshake must fail";
  }
  EXPECT_EQ(pebble_->Orders(), 0) << "a name outside ACME_HOSTS must not reach the authority";
  // The list has "two.example.org" in lower case, so the upper-case letters must not lead to a
  // refusal. One order for each of the two names gives the 2 below.
  for (const std::string name : {"one.example.com", "TWO.example.org"}) {
    auto res = Visit(name);
    EXPECT_EQ(res.Error, "") << name << ": " << server->Stderr();
    EXPECT_EQ(res.Status, 200) << name;
  }
  EXPECT_EQ(pebble_->Orders(), 2);
}

TEST_F(ProductionMode, WithNeitherHostnameNorAcmeHostsNoNameGetsACertificate) {
  auto server = Start("");
  // Lacking any name is reported on stdout but does not stop the server: Start has already seen
  // both ports open, and it must still run after the refusals.
  EXPECT_TRUE(server->WaitForStdout("no certificate will be obtained for any name")) << server->Stdout();
  for (const std::string name : {"one.example.com", "two.example.org", "localhost"}) {
    auto refused = Visit(name);
    EXPECT_NE(refused.Error, "") << name << ": the handshake must fail";
  }
  EXPECT_EQ(pebble_->Orders(), 0);
  EXPECT_TRUE(server->Running());
}

TEST_F(ProductionMode, PlainHTTPRedirectsReadsAndRefusesTheRest) {
  auto server = Start("app.example.com");
  // Redirects name port 443, not httpsPort_, on which this server really listens. The challenge
  // path is the exception among the GET requests: it is answered in place with 404 and not
  // redirected.
  struct Case {
    const char* name;
    std::string method, path;
    long status;
    std::string location, body;
  } cases[] = {
      {"GET keeps path and query, port becomes 443", "GET", "/a?b=1", 302,
       "https://app.example.com:443/a?b=1", ""},
      {"HEAD", "HEAD", "/x", 302, "https://app.example.com:443/x", ""},
      {"POST", "POST", "/login", 400, "", "Use HTTPS\n"},
      {"DELETE", "DELETE", "/a", 400, "", "Use HTTPS\n"},
      {"challenge with none pending", "GET", "/.well-known/acme-challenge/nothing", 404, "",
       "acme: no challenge pending for this token\n"},
  };
  for (const auto& c : cases) {
    Request req;
    req.method = c.method;
    req.path = c.path;
    req.host = "app.example.com";
    // This listener speaks plain HTTP, so the client must not begin a TLS handshake.
    req.tls = false;
    if (c.method == "POST") req.body = "x=1";
    auto res = Do(httpPort_, req);
    ASSERT_EQ(res.error, "") << c.name;
    EXPECT_EQ(res.status, c.status) << c.name;
    // A missing header reads as "", so the cases that are not redirects also check that no
    // Location is sent.
    EXPECT_EQ(res.Header("Location").value_or(""), c.location) << c.name;
    // The body of a redirect is left unchecked; its Location is what counts.
    if (c.status != 302) {
      EXPECT_EQ(res.body, c.body) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessera::e2e
