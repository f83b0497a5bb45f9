#include "log/location.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "log/capture.hpp"
#include "platform/http/request.hpp"

namespace tessera::log {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using testing::kPrefixLen;
using testing::RunChild;
using Clock = std::chrono::system_clock;

http::Request from(std::string remote) {
  auto r = http::NewRequest("POST", "/Login");
  r.RemoteAddr = std::move(remote);
  return r;
}

// Builds the fixture database once per run with the MaxMind DB writer.
class Location : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/tessera-city-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      buildError_ = new std::string("mkdtemp failed");
      return;
    }
    dir_ = new std::filesystem::path(tmpl);
    db_ = new std::string((*dir_ / "GeoLite2-City.mmdb").string());
    std::string script = TESSERA_SOURCE_DIR "/tests/log/fixtures/make-city-db.pl";
    std::string cmd = "perl '" + script + "' '" + *db_ + "' 2>&1";
    std::string output;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
      buildError_ = new std::string("cannot run perl");
      return;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
    int st = pclose(p);
    if (st != 0 || !std::filesystem::exists(*db_))
      buildError_ = new std::string("building the city database with " + script +
                                    " failed (needs perl and libmaxmind-db-writer-perl): " + output);
  }
  static void TearDownTestSuite() {
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_);
  }

  void SetUp() override {
    ASSERT_EQ(buildError_, nullptr) << *buildError_;
    ipDbLocation = *db_;
    now_ = Clock::now();
    SetLocationClock([this] { return now_; });
    ResetLocationCache();
  }
  void TearDown() override {
    SetLocationClock({});
    ResetLocationCache();
    ipDbLocation = "./configs/ipgeodatabase/GeoLite2-City.mmdb";
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline std::string* db_ = nullptr;
  static inline std::string* buildError_ = nullptr;
  Clock::time_point now_;
};

TEST_F(Location, Lookups) {
  struct Case {
    std::string name;
    std::string remote;
    std::string first;                  // first answer
    std::string again;                  // the same client from another port
    std::string second;                 // its answer
    bool opensDb;                       // the first lookup opens the database
    std::optional<std::string> cached;  // cache entry afterwards
  };
  const std::string sweden =
      "Link\xc3\xb6ping, Su\xc3\xa8"
      "de";
  const std::vector<Case> cases = {
      {"hit", "81.2.69.160:5000", "Londres, Royaume-Uni.", "81.2.69.160:6000", "Londres, Royaume-Uni", true,
       "Londres, Royaume-Uni"},
      {"non-ascii names", "89.160.20.112:1", sweden + ".", "89.160.20.112:2", sweden, true, sweden},
      {"country without city", "5.5.5.5:80", ", Allemagne.", "5.5.5.5:81", ", Allemagne", true,
       ", Allemagne"},
      {"no french names", "1.1.1.1:443", "ip not found", "1.1.1.1:444", "ip not found", true, std::nullopt},
      {"empty french country", "8.8.8.8:53", "ip not found", "8.8.8.8:54", "ip not found", true,
       std::nullopt},
      {"private address", "10.1.2.3:4000", "ip not found", "10.1.2.3:4001", "ip not found", true,
       std::nullopt},
      {"loopback range but not 127.0.0.1", "127.0.0.2:80", "ip not found", "127.0.0.2:81", "ip not found",
       true, std::nullopt},
      {"ipv6 key is the bracket and first group", "[2a02:1000::1]:443", "ip could not be parsed",
       "[2a02:1000::2]:1", "ip could not be parsed", true, std::nullopt},
      {"not an address", "unix-socket", "ip could not be parsed", "unix-socket", "ip could not be parsed",
       true, std::nullopt},
      {"loopback v4", "127.0.0.1:5000", "localhost", "127.0.0.1:5001", "localhost", false, std::nullopt},
      {"loopback v6", "[::1]:5000", "localhost", "[::1]:5001", "localhost", false, std::nullopt},
      {"empty address", "", "localhost", "", "localhost", false, std::nullopt},
  };
  for (const auto& c : cases) {
    ResetLocationCache();
    auto opens = LocationDbOpens();
    EXPECT_EQ(GetCityAndCountryFromRequest(from(c.remote)), c.first) << c.name;
    EXPECT_EQ(LocationDbOpens() - opens, c.opensDb ? 1u : 0u) << c.name;
    EXPECT_EQ(LocationCacheGet(c.remote.substr(0, c.remote.find(':'))), c.cached) << c.name;
    EXPECT_EQ(LocationCacheSize(), c.cached ? 1u : 0u) << c.name;
    // Cached answers come without the database; the others open it again.
    opens = LocationDbOpens();
    EXPECT_EQ(GetCityAndCountryFromRequest(from(c.again)), c.second) << c.name;
    EXPECT_EQ(LocationDbOpens() - opens, (c.opensDb && !c.cached) ? 1u : 0u) << c.name;
  }
}

TEST_F(Location, CacheGrowsTo1001ThenResets) {
  for (int i = 0; i < 1000; i++) {
    std::string addr = "90.0." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ":1";
    ASSERT_EQ(GetCityAndCountryFromRequest(from(addr)), "Paris, France.") << addr;
  }
  EXPECT_EQ(LocationCacheSize(), 1000u);
  // 1000 entries are not yet too many: the new address is added.
  EXPECT_EQ(GetCityAndCountryFromRequest(from("81.2.69.1:1")), "Londres, Royaume-Uni.");
  EXPECT_EQ(LocationCacheSize(), 1001u);
  // Now the cache is emptied first, so even a cached address is looked up again.
  EXPECT_EQ(GetCityAndCountryFromRequest(from("90.0.0.0:1")), "Paris, France.");
  EXPECT_EQ(LocationCacheSize(), 1u);
}

TEST_F(Location, CacheResetsOnlyWhenOlderThanADay) {
  EXPECT_EQ(GetCityAndCountryFromRequest(from("81.2.69.160:1")), "Londres, Royaume-Uni.");
  now_ += 24h;  // exactly a day: not yet stale
  EXPECT_EQ(GetCityAndCountryFromRequest(from("81.2.69.160:1")), "Londres, Royaume-Uni");
  now_ += 1s;
  // A loopback client does not touch the cache.
  EXPECT_EQ(GetCityAndCountryFromRequest(from("127.0.0.1:1")), "localhost");
  EXPECT_EQ(LocationCacheSize(), 1u);
  EXPECT_EQ(GetCityAndCountryFromRequest(from("81.2.69.160:1")), "Londres, Royaume-Uni.");
  // The reset time moved to now: a day from here is fresh again.
  now_ += 24h;
  EXPECT_EQ(GetCityAndCountryFromRequest(from("81.2.69.160:1")), "Londres, Royaume-Uni");
}

TEST_F(Location, ReplacedDatabaseIsUsedFromTheNextMiss) {
  EXPECT_EQ(GetCityAndCountryFromRequest(from("81.2.69.160:1")), "Londres, Royaume-Uni.");
  ipDbLocation = "/nonexistent/city.mmdb";
  // A cached address never opens the (now missing) database.
  EXPECT_EQ(GetCityAndCountryFromRequest(from("81.2.69.160:2")), "Londres, Royaume-Uni");
}

TEST_F(Location, ConcurrentLookupsAreSerialised) {
  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back(
        [&, t] { got[t] = GetCityAndCountryFromRequest(from("89.160.20.1:" + std::to_string(t))); });
  for (auto& th : threads) th.join();
  // Exactly one lookup missed the cache and carries the full stop.
  int withStop = 0;
  for (const auto& g : got) withStop += g.ends_with(".") ? 1 : 0;
  EXPECT_EQ(withStop, 1);
  EXPECT_EQ(LocationCacheSize(), 1u);
}

TEST_F(Location, MissingDatabaseIsFatalOnlyOnAMiss) {
  struct Case {
    std::string name;
    std::string db;
    std::vector<std::string> remotes;
    int status;
    std::string lastLine;  // without prefix; empty: no output
  };
  std::string notMmdb = (*dir_ / "not.mmdb").string();
  { std::ofstream(notMmdb) << "this is not a MaxMind database"; }
  const std::vector<Case> cases = {
      {"loopback only", "/nonexistent/city.mmdb", {"127.0.0.1:1", "[::1]:2", ""}, 0, ""},
      {"public address",
       "/nonexistent/city.mmdb",
       {"127.0.0.1:1", "81.2.69.160:1"},
       1,
       "open /nonexistent/city.mmdb: no such file or directory\n"},
      {"ipv6 client opens the database too",
       "/nonexistent/city.mmdb",
       {"[2001:db8::1]:443"},
       1,
       "open /nonexistent/city.mmdb: no such file or directory\n"},
      {"not a database", notMmdb, {"81.2.69.160:1"}, 1, "The MaxMind DB file contains invalid metadata\n"},
  };
  for (const auto& c : cases) {
    auto res = RunChild([&] {
      ipDbLocation = c.db;
      for (const auto& r : c.remotes) GetCityAndCountryFromRequest(from(r));
    });
    EXPECT_EQ(res.status, c.status) << c.name;
    if (c.lastLine.empty()) {
      EXPECT_EQ(res.out, "") << c.name;
    } else {
      ASSERT_GE(res.out.size(), kPrefixLen) << c.name;
      EXPECT_EQ(res.out.substr(kPrefixLen), c.lastLine) << c.name;
    }
  }
}

}  // namespace
}  // namespace tessera::log
