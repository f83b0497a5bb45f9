// Three production instances on one PostgreSQL database against a local ACME
// authority (pebble): they share the certificate cache, so each name is
// ordered once however many instances see it first.

#include <gtest/gtest.h>

#include <thread>

#include "e2e/support.hpp"
#include "platform/acme/pebble.hpp"
#include "support/ports.hpp"
#include "support/postgres.hpp"

namespace tessera::e2e {
namespace {

using tessera::testing::Fetch;
using tessera::testing::FetchResult;
using tessera::testing::Pebble;
using tessera::testing::SharedPostgres;

struct Instance {
  WorkDir dir;
  int httpsPort = 0;
  int httpPort = 0;
  std::unique_ptr<Process> process;
};

const std::string names = "one.example.com,two.example.com";

TEST(SharedCertificateCache, ThreeInstancesPlaceOneOrderPerName) {
  const std::string url = SharedPostgres().NewDatabase();
  Instance instances[3];
  // The authority validates through the first instance only, as a balancer
  // may send its request to any of them; it is made once that instance holds
  // its port.
  std::unique_ptr<Pebble> pebble;
  // The ports were only free when picked: an instance that lost one starts
  // again on a new one.
  auto start = [&](Instance& in, bool first) {
    std::string lost;
    for (int race = 0; race < 20; ++race) {
      if (in.httpsPort == 0) in.httpsPort = FreePort();
      if (in.httpPort == 0) in.httpPort = FreePort();
      if (!pebble) pebble = std::make_unique<Pebble>(in.httpPort);
      in.process = std::make_unique<Process>(
          in.dir,
          std::vector<std::string>{"-https_port", std::to_string(in.httpsPort), "-http_port",
                                   std::to_string(in.httpPort)},
          std::map<std::string, std::string>{{"ACME_DIRECTORY_URL", pebble->DirectoryURL()},
                                             {"ACME_CA_FILE", pebble->CAFile()},
                                             {"HOSTNAME", ""},
                                             {"ACME_HOSTS", names},
                                             {"DATABASE_URL", url}});
      if (in.process->WaitForPort(in.httpsPort) && in.process->WaitForPort(in.httpPort)) return;
      in.process->Wait();
      const std::string err = in.process->Stderr();
      if (!tessera::testing::LostPortRace(err)) throw std::runtime_error("the server did not start:\n" + err);
      lost += err;
      if (err.find(":" + std::to_string(in.httpsPort) + ":") != std::string::npos) {
        in.httpsPort = 0;
      } else {
        in.httpPort = 0;
        // Nothing is issued before the first instance runs: a new authority
        // validates on its new port.
        if (first) pebble.reset();
      }
    }
    throw std::runtime_error("every port picked was taken before the server bound it:\n" + lost);
  };
  for (int i = 0; i < 3; ++i) start(instances[i], i == 0);
  auto visit = [&](const Instance& in, const std::string& name) {
    return Fetch("https://" + name + ":" + std::to_string(in.httpsPort) + "/", pebble->RootFile(),
                 name + ":" + std::to_string(in.httpsPort) + ":127.0.0.1");
  };

  // The last instance orders alone: its challenge is answered by the first.
  auto first = visit(instances[2], "one.example.com");
  ASSERT_EQ(first.Error, "") << instances[2].process->Stderr() << pebble->Log();
  EXPECT_EQ(pebble->Orders(), 1);
  for (const auto& in : instances) {
    auto r = visit(in, "one.example.com");
    EXPECT_EQ(r.Error, "") << in.process->Stderr();
    EXPECT_EQ(r.Status, 200);
  }
  EXPECT_EQ(pebble->Orders(), 1) << "the others pick the certificate up";

  // All three at once for a new name: one orders, two wait and pick it up.
  std::vector<std::thread> threads;
  FetchResult results[3];
  for (int i = 0; i < 3; ++i)
    threads.emplace_back([&, i] { results[i] = visit(instances[i], "two.example.com"); });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(results[i].Error, "") << instances[i].process->Stderr();
  EXPECT_EQ(pebble->Orders(), 2) << pebble->Log();

  // One account for all, and no cache directory anywhere.
  EXPECT_EQ(SharedPostgres().Sql(url, "SELECT count(*) FROM acme_cache WHERE name LIKE '%+tls.pem'"), "2");
  EXPECT_EQ(SharedPostgres().Sql(url, "SELECT count(*) FROM acme_cache WHERE name = 'account+key.pem'"), "1");
  EXPECT_EQ(SharedPostgres().Sql(url, "SELECT count(*) FROM acme_cache WHERE name LIKE '%+http-01'"), "0");
  for (const auto& in : instances) EXPECT_FALSE(fs::exists(in.dir.Path() / "letsencrypt_cache"));

  // A restarted instance serves from the database without a new order.
  instances[1].process->Stop();
  start(instances[1], false);
  EXPECT_EQ(visit(instances[1], "two.example.com").Error, "");
  EXPECT_EQ(pebble->Orders(), 2);
}

}  // namespace
}  // namespace tessera::e2e
