// The manager against a real authority (pebble) that validates over real HTTP,
// with handshakes through the platform's TLS server.

#include "platform/acme/manager.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/tls1.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "platform/acme/crypto.hpp"
#include "platform/acme/pebble.hpp"
#include "platform/acme/fixtures.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/acme/pg_cache.hpp"
#include "platform/pg/pg.hpp"
#include "support/postgres.hpp"

namespace tessera::platform::acme {
namespace {

using tessera::testing::Fetch;
using tessera::testing::FreePort;
using tessera::testing::MakeTempDir;
using tessera::testing::Pebble;
using tessera::testing::ReadFile;
using tessera::testing::NearExpiryCertificate;
using tessera::testing::SerialOf;
using tessera::testing::Serving;


class ManagerWithPebble : public ::testing::Test {
 protected:
  void SetUp() override {
    cacheDir_ = MakeTempDir("acme-cache") + "/cache";
    // Pebble validates against a port picked free; when someone takes it
    // before the challenge server binds it, both start again on another.
    for (int race = 0;; ++race) {
      ASSERT_LT(race, 20) << "every port picked was taken before the challenge server bound it";
      const int httpPort = FreePort();
      pebble_ = std::make_unique<Pebble>(httpPort, nonceReject(), authzReuse());
      Use(NewManager());
      // The handler follows whichever manager is current.
      http::ServerConfig cfg;
      cfg.Addr = ":" + std::to_string(httpPort);
      cfg.Handler = [this](http::ResponseWriter& w, http::Request& r) {
        if (r.Url.Path.starts_with("/.well-known/acme-challenge/")) ++challengeRequests_;
        std::atomic_load(&current_)->HTTPHandler()(w, r);
      };
      challenges_ = std::make_unique<Serving>(std::move(cfg), false);
      if (challenges_->Port() == httpPort) break;
    }
  }
  void TearDown() override {
    tls_.reset();
    challenges_.reset();
    std::atomic_store(&current_, std::shared_ptr<Manager>());
    std::error_code ec;
    std::filesystem::remove_all(std::filesystem::path(cacheDir_).parent_path(), ec);
  }
  virtual int nonceReject() const { return 0; }
  virtual int authzReuse() const { return 0; }

  std::shared_ptr<Manager> NewManager(HostPolicyFunc policy = {}) {
    Options o;
    o.CacheDir = cacheDir_;
    o.DirectoryURL = pebble_->DirectoryURL();
    o.CAFile = pebble_->CAFile();
    o.HostPolicy = std::move(policy);
    o.IssueTimeout = std::chrono::seconds(120);
    return std::make_shared<Manager>(std::move(o));
  }
  void Use(std::shared_ptr<Manager> m) { std::atomic_store(&current_, std::move(m)); }
  Manager& M() { return *std::atomic_load(&current_); }

  // HTTPS in front of the current manager; returns the port.
  int StartTLS() {
    http::ServerConfig cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.MinTlsVersion = TLS1_2_VERSION;
    cfg.GetCertificate = [this](const std::string& name) {
      return std::atomic_load(&current_)->GetCertificate(name);
    };
    cfg.Handler = [](http::ResponseWriter& w, http::Request&) { w.Write("served"); };
    tls_ = std::make_unique<Serving>(std::move(cfg), true);
    return tls_->Port();
  }
  // A request as a browser would make it: the name resolved to loopback, pebble's root trusted.
  tessera::testing::FetchResult Get(const std::string& name, int port) {
    return Fetch("https://" + name + ":" + std::to_string(port) + "/", pebble_->RootFile(),
                 name + ":" + std::to_string(port) + ":127.0.0.1");
  }

  std::unique_ptr<Pebble> pebble_;
  std::string cacheDir_;
  std::shared_ptr<Manager> current_;
  std::unique_ptr<Serving> challenges_;
  std::unique_ptr<Serving> tls_;
  std::atomic<int> challengeRequests_{0};
};

TEST_F(ManagerWithPebble, HandshakeGetsACertificateChainingToTheRootAndTheSecondComesFromMemory) {
  int port = StartTLS();
  auto first = Get("www.example.com", port);
  ASSERT_EQ(first.Error, "") << pebble_->Log();
  EXPECT_EQ(first.Status, 200);
  EXPECT_EQ(first.Body, "served");
  EXPECT_EQ(M().OrdersCreated(), 1);

  auto second = Get("www.example.com", port);
  EXPECT_EQ(second.Error, "");
  EXPECT_EQ(second.Status, 200);
  EXPECT_EQ(M().OrdersCreated(), 1) << "the second handshake must not order again";

  auto ck = M().GetCertificate("WWW.Example.COM");
  ASSERT_TRUE(ck) << ck.error();
  EXPECT_EQ(X509_check_host((*ck)->Leaf.get(), "www.example.com", 0, 0, nullptr), 1);
  EXPECT_FALSE((*ck)->Chain.empty()) << "the intermediate must be served with the leaf";
  EXPECT_EQ(M().OrdersCreated(), 1);
}

TEST_F(ManagerWithPebble, RestartReusesTheCacheAndTheAccountKey) {
  auto ck = M().GetCertificate("cached.example.com");
  ASSERT_TRUE(ck) << ck.error();
  std::string serial = SerialOf((*ck)->Leaf.get());
  std::string accountKey = ReadFile(cacheDir_ + "/account+key.pem");
  ASSERT_NE(accountKey, "");

  struct stat st {};
  ASSERT_EQ(::stat(cacheDir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& entry : std::filesystem::directory_iterator(cacheDir_)) {
    ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
  }

  Use(NewManager());
  int port = StartTLS();
  auto res = Get("cached.example.com", port);
  EXPECT_EQ(res.Error, "");
  EXPECT_EQ(res.Status, 200);
  EXPECT_EQ(M().OrdersCreated(), 0) << "a restart must serve the cached certificate";
  auto again = M().GetCertificate("cached.example.com");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(SerialOf((*again)->Leaf.get()), serial);

  // A new name after the restart uses the kept account key rather than a new one.
  ASSERT_TRUE(M().GetCertificate("second.example.com"));
  EXPECT_EQ(ReadFile(cacheDir_ + "/account+key.pem"), accountKey);
}

TEST_F(ManagerWithPebble, ConcurrentHandshakesForOneNameShareOneIssuance) {
  std::vector<std::thread> threads;
  std::vector<std::shared_ptr<const http::CertifiedKey>> got(6);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] {
      auto ck = M().GetCertificate("busy.example.com");
      if (ck) got[i] = *ck;
    });
  }
  for (auto& t : threads) t.join();
  for (std::size_t i = 0; i < got.size(); ++i) {
    ASSERT_TRUE(got[i]) << "caller " << i;
    EXPECT_EQ(got[i].get(), got[0].get()) << "caller " << i;
  }
  EXPECT_EQ(M().OrdersCreated(), 1);
}

TEST_F(ManagerWithPebble, RefusedNamesFailTheirHandshakeWithoutAnOrder) {
  Use(NewManager(HostWhitelist({"app.example.com"})));
  int port = StartTLS();
  struct Case {
    const char* name;
    std::string serverName;
  } cases[] = {
      {"another name", "other.example.com"},
      {"a name without a dot", "localhost"},
  };
  for (const auto& c : cases) {
    auto direct = M().GetCertificate(c.serverName);
    EXPECT_FALSE(direct) << c.name;
    auto res = Get(c.serverName, port);
    EXPECT_NE(res.Error, "") << c.name << ": the handshake must fail";
  }
  EXPECT_EQ(M().OrdersCreated(), 0);

  // The server goes on, and the allowed name still works.
  auto ok = Get("app.example.com", port);
  EXPECT_EQ(ok.Error, "");
  EXPECT_EQ(ok.Status, 200);
  EXPECT_EQ(M().OrdersCreated(), 1);
}

// A cached certificate close to its end is served at once and replaced in the background.
TEST_F(ManagerWithPebble, CertificateNearExpiryIsServedAndRenewed) {
  const std::string name = "renew.example.com";
  const auto cached = NearExpiryCertificate(name);
  std::filesystem::create_directories(cacheDir_);
  tessera::testing::WriteFile(cacheDir_ + "/" + name + "+tls.pem", cached.bundle);
  auto renewed = [] {
    return metrics::Default()
        .Counter("tessera_acme_renewals_total", "ACME certificate renewals by outcome.", {"outcome"})
        .With({"success"})
        .Value();
  };
  const auto renewedBefore = renewed();
  Use(NewManager());

  auto first = M().GetCertificate(name);
  ASSERT_TRUE(first) << first.error();
  std::string oldSerial = SerialOf((*first)->Leaf.get());
  EXPECT_EQ(oldSerial, cached.serial);

  std::string serial = oldSerial;
  for (int i = 0; i < 600 && serial == oldSerial; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto now = M().GetCertificate(name);
    ASSERT_TRUE(now) << now.error();
    serial = SerialOf((*now)->Leaf.get());
  }
  EXPECT_NE(serial, oldSerial) << "not renewed in time: " << pebble_->Log();
  EXPECT_EQ(M().OrdersCreated(), 1);
  // Counted once the renewal has returned, just after the new certificate went in.
  for (int i = 0; i < 600 && renewed() == renewedBefore; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(renewed(), renewedBefore + 1);
  EXPECT_EQ(ReadFile(cacheDir_ + "/" + name + "+tls.pem").find(cached.certificatePEM), std::string::npos)
      << "the renewed certificate must replace the cached one";
}

// Two managers on one database, as two instances would be: a name due for
// renewal is renewed by one of them, and the other takes the new certificate
// from the database. Only the current manager answers the authority, so
// whichever of them orders relies on the shared challenge answers.
TEST_F(ManagerWithPebble, InstancesSharingACacheRenewOnce) {
  const std::string name = "shared.example.com";
  auto pool = std::make_shared<pg::Pool>(tessera::testing::SharedPostgres().NewDatabase(), 4);
  auto cache = PgCache::Open(pool);
  ASSERT_TRUE(cache) << cache.error();
  const auto cached = NearExpiryCertificate(name);
  const std::string oldSerial = cached.serial;
  ASSERT_TRUE((*cache)->Put(name + "+tls.pem", cached.bundle));
  auto make = [&] {
    Options o;
    o.CacheStore = *cache;
    o.DirectoryURL = pebble_->DirectoryURL();
    o.CAFile = pebble_->CAFile();
    o.IssueTimeout = std::chrono::seconds(120);
    return std::make_shared<Manager>(std::move(o));
  };
  auto a = make();
  auto b = make();
  Use(a);
  for (auto* m : {a.get(), b.get()}) {
    auto c = m->GetCertificate(name);
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(SerialOf((*c)->Leaf.get()), oldSerial);
  }
  // Both renewers see the name due; each is polled until it serves another certificate.
  std::string serials[2];
  int i = 0;
  for (auto* m : {a.get(), b.get()}) {
    for (int tries = 0; tries < 600; ++tries) {
      auto c = m->GetCertificate(name);
      ASSERT_TRUE(c) << c.error();
      serials[i] = SerialOf((*c)->Leaf.get());
      if (serials[i] != oldSerial) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ++i;
  }
  EXPECT_NE(serials[0], oldSerial) << pebble_->Log();
  EXPECT_EQ(serials[0], serials[1]) << "both serve the one renewed certificate";
  EXPECT_EQ(a->OrdersCreated() + b->OrdersCreated(), 1);
  EXPECT_EQ((*cache)->Get("account+key.pem")->has_value(), true);
  EXPECT_FALSE(std::filesystem::exists(cacheDir_)) << "no directory with a shared cache";
}

// Pebble rejects many nonces here, each of which must be retried with a fresh
// one, and hands out authorisations that are already valid, which need no challenge.
class ManagerWithPickyPebble : public ManagerWithPebble {
  int nonceReject() const override { return 30; }
  int authzReuse() const override { return 100; }
};

TEST_F(ManagerWithPickyPebble, BadNoncesAreRetriedAndValidAuthorizationsSkipTheChallenge) {
  auto ck = M().GetCertificate("nonce.example.com");
  ASSERT_TRUE(ck) << ck.error();
  int challenged = challengeRequests_;
  EXPECT_GE(challenged, 1);

  // Same account, no cached certificate: a new order whose authorisation is already valid.
  std::filesystem::remove(cacheDir_ + "/nonce.example.com+tls.pem");
  Use(NewManager());
  auto again = M().GetCertificate("nonce.example.com");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(M().OrdersCreated(), 1);
  EXPECT_NE(SerialOf((*again)->Leaf.get()), SerialOf((*ck)->Leaf.get()));
  EXPECT_EQ(challengeRequests_, challenged) << "a valid authorisation needs no new validation";
}

}  // namespace
}  // namespace tessera::platform::acme
