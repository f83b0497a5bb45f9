/*
 * Drives the lookup that turns a request's remote address into a city and country text, using a
 * database that a Perl script builds in a temporary directory. The Location fixture points the
 * global ipDbLocation at that database, makes the lookup read its time from now_, and empties the
 * cache before and after a test. A successful answer fresh from the database ends in a full stop
 * and a cached one does not, which is how the tests tell the two paths apart. UnusableDatabase
 * derives from it, adds damaged copies and pairs the lookup's text with the lines it logged.
 */
#include "log/location.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "log/capture.hpp"
#include "platform/http/request.hpp"

namespace tessera::log {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

http::Request from(std::string remote) {
  auto r = http::NewRequest("POST", "/Login");
  r.RemoteAddr = std::move(remote);
  return r;
}

// Builds the fixture database once per run with the MaxMind DB writer.
class Location : public ::testing::Test {
 protected:
  // A failure here is only kept in buildError_; SetUp turns it into a failure of the test about to
  // run. After a failed mkdtemp db_ is still null, so SetUp must check buildError_ before it reads
  // *db_.
  static void SetUpTestSuite() {
    // mkdtemp writes the final name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/tessera-city-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      buildError_ = new std::string("mkdtemp failed");
      return;
    }
    dir_ = new std::filesystem::path(tmpl);
    db_ = new std::string((*dir_ / "GeoLite2-City.mmdb").string());
    std::string script = TESSERA_SOURCE_DIR "/tests/log/fixtures/make-city-db.pl";
    // popen reads only standard output; 2>&1 brings Perl's error messages into output too, so that
    // buildError_ can show them.
    std::string cmd = "perl '" + script + "' '" + *db_ + "' 2>&1";
    std::string output;
    FILE* p = popen(cmd.c_str(), "r");
    if (p == nullptr) {
      buildError_ = new std::string("cannot run perl");
      return;
    }
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr) output += buf;
    // The pipe is read to its end first, so the script is not cut off while it still writes. A
    // non-zero value covers a failing script as well as pclose's own -1.
    int st = pclose(p);
    if (st != 0 || !std::filesystem::exists(*db_))
      buildError_ = new std::string("building the city database with " + script +
                                    " failed (needs perl and libmaxmind-db-writer-perl): " + output);
  }
  // Each suite built on this fixture makes its own database.
  static void TearDownTestSuite() {
    // dir_ is null when mkdtemp failed; deleting null pointers below does nothing.
    if (dir_ != nullptr) std::filesystem::remove_all(*dir_);
    delete dir_;
    delete db_;
    delete buildError_;
    // Derived fixtures share these statics. Without the reset, the next suite could see a dangling
    // path or an old buildError_.
    dir_ = nullptr;
    db_ = nullptr;
    buildError_ = nullptr;
  }

  void SetUp() override {
    // The message is evaluated only when the check fails, so a null buildError_ is not
    // dereferenced.
    ASSERT_EQ(buildError_, nullptr) << *buildError_;
    ipDbLocation = *db_;
    now_ = Clock::now();
    // The function holds this and reads now_ at each call, so a test moves time by adding to now_.
    // TearDown has to replace it before the fixture object is destroyed.
    SetLocationClock([this] { return now_; });
    ResetLocationCache();
  }
  void TearDown() override {
    SetLocationClock({});
    ResetLocationCache();
    // The temporary database is deleted after the suite, so the global must not keep pointing at
    // it.
    ipDbLocation = "./configs/ipgeodatabase/GeoLite2-City.mmdb";
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline std::string* db_ = nullptr;
  static inline std::string* buildError_ = nullptr;
  Clock::time_point now_;
};

// Each case asks twice, starting from an empty cache. For "hit", port 5000 opens the database
// once, gets "Londres, Royaume-Uni." and leaves one entry; port 6000 then gets the text without
// the full stop and opens nothing, because the port is not part of the key.
TEST_F(Location, Lookups) {
  struct Case {
    std::string name;
    std::string remote;
    std::string first;                  // first answer
    std::string again;                  // the same client from another port
    std::string second;                 // its answer
    bool opensDb;                       // the first lookup opens the database
    std::string key;                    // the address looked up
    std::optional<std::string> cached;  // its cache entry afterwards
  };
  // The literal is split because a hex escape takes in every hex digit that follows: "\xa8de"
  // would be read as one escape, since d and e are hex digits.
  const std::string sweden =
      "Link\xc3\xb6ping, Su\xc3\xa8"
      "de";
  const std::string berlin = "Berlin, Allemagne";
  // The key is the host text without port or brackets. A country without a city still counts as
  // found and is cached as ", Allemagne", while "ip not found", "ip could not be parsed" and
  // "localhost" leave no entry.
  const std::vector<Case> cases = {
      {"hit", "81.2.69.160:5000", "Londres, Royaume-Uni.", "81.2.69.160:6000", "Londres, Royaume-Uni", true,
       "81.2.69.160", "Londres, Royaume-Uni"},
      {"non-ascii names", "89.160.20.112:1", sweden + ".", "89.160.20.112:2", sweden, true, "89.160.20.112",
       sweden},
      {"country without city", "5.5.5.5:80", ", Allemagne.", "5.5.5.5:81", ", Allemagne", true, "5.5.5.5",
       ", Allemagne"},
      {"no french names", "1.1.1.1:443", "ip not found", "1.1.1.1:444", "ip not found", true, "1.1.1.1",
       std::nullopt},
      {"empty french country", "8.8.8.8:53", "ip not found", "8.8.8.8:54", "ip not found", true, "8.8.8.8",
       std::nullopt},
      {"private address", "10.1.2.3:4000", "ip not found", "10.1.2.3:4001", "ip not found", true, "10.1.2.3",
       std::nullopt},
      {"loopback range but not 127.0.0.1", "127.0.0.2:80", "ip not found", "127.0.0.2:81", "ip not found",
       true, "127.0.0.2", std::nullopt},
      {"loopback range in the database", "127.0.0.3:80", "Lyon, France.", "127.0.0.3:81", "Lyon, France",
       true, "127.0.0.3", "Lyon, France"},
      {"ipv6 hit", "[2a02:1000::1]:443", berlin + ".", "[2a02:1000::1]:1", berlin, true, "2a02:1000::1",
       berlin},
      {"ipv6 hit in another notation", "[2A02:1000:0:0::7]:443", berlin + ".", "[2A02:1000:0:0::7]:2", berlin,
       true, "2A02:1000:0:0::7", berlin},
      {"ipv6 without port", "2a02:1000::9", berlin + ".", "2a02:1000::9", berlin, true, "2a02:1000::9",
       berlin},
      {"ipv4-mapped ipv6", "[::ffff:81.2.69.7]:80", "Londres, Royaume-Uni.", "[::ffff:81.2.69.7]:81",
       "Londres, Royaume-Uni", true, "::ffff:81.2.69.7", "Londres, Royaume-Uni"},
      {"ipv6 outside the database", "[2001:db8::1]:443", "ip not found", "[2001:db8::1]:444", "ip not found",
       true, "2001:db8::1", std::nullopt},
      {"private ipv6", "[fd00::1]:8", "ip not found", "[fd00::1]:9", "ip not found", true, "fd00::1",
       std::nullopt},
      {"loopback ipv6 in a long form", "[0:0::1]:80", "ip not found", "[0:0::1]:81", "ip not found", true,
       "0:0::1", std::nullopt},
      {"ipv6 with a zone", "[fe80::1%eth0]:80", "ip could not be parsed", "[fe80::1%eth0]:81",
       "ip could not be parsed", true, "fe80::1%eth0", std::nullopt},
      {"unclosed bracket", "[2a02:1000::1", "ip could not be parsed", "[2a02:1000::1",
       "ip could not be parsed", true, "[2a02:1000::1", std::nullopt},
      {"not an address", "unix-socket", "ip could not be parsed", "unix-socket", "ip could not be parsed",
       true, "unix-socket", std::nullopt},
      {"loopback v4", "127.0.0.1:5000", "localhost", "127.0.0.1:5001", "localhost", false, "127.0.0.1",
       std::nullopt},
      {"loopback v6", "[::1]:5000", "localhost", "[::1]:5001", "localhost", false, "::1", std::nullopt},
      {"empty address", "", "localhost", "", "localhost", false, "", std::nullopt},
  };
  for (const auto& c : cases) {
    ResetLocationCache();
    // The counter keeps running across cases, so only differences from this value are compared.
    auto opens = LocationDbOpens();
    EXPECT_EQ(GetCityAndCountryFromRequest(from(c.remote)), c.first) << c.name;
    EXPECT_EQ(LocationDbOpens() - opens, c.opensDb ? 1u : 0u) << c.name;
    EXPECT_EQ(LocationCacheGet(c.key), c.cached) << c.name;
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
  // Only the address just looked up is left; the other 1000 entries went with the reset.
  EXPECT_EQ(LocationCacheSize(), 1u);
}

// The age limit is strict: 24h still answers from the cache, 24h and 1s does not. As before, the
// full stop shows which of the two happened.
TEST_F(Location, CacheResetsOnlyWhenOlderThanADay) {
  EXPECT_EQ(GetCityAndCountryFromRequest(from("81.2.69.160:1")), "Londres, Royaume-Uni.");
  now_ += 24h;  // exactly a day: not yet stale
  EXPECT_EQ(GetCityAndCountryFromRequest(from("81.2.69.160:1")), "Londres, Royaume-Uni");
  now_ += 1s;
  // A loopback client does not touch the cache.
  EXPECT_EQ(GetCityAndCountryFromRequest(from("127.0.0.1:1")), "localhost");
  // The entry is past its day but still there, because nothing has yet asked for an address that
  // uses the cache.
  EXPECT_EQ(LocationCacheSize(), 1u);
  EXPECT_EQ(GetCityAndCountryFromRequest(from("81.2.69.160:1")), "Londres, Royaume-Uni.");
  // The reset time moved to now: a day from here is fresh again.
  now_ += 24h;
  EXPECT_EQ(GetCityAndCountryFromRequest(from("81.2.69.160:1")), "Londres, Royaume-Uni");
}

TEST_F(Location, ReplacedDatabaseIsUsedFromTheNextMiss) {
  EXPECT_EQ(GetCityAndCountryFromRequest(from("81.2.69.160:1")), "Londres, Royaume-Uni.");
  // The path changes without a cache reset. The next request differs only in its port, so it finds
  // the same key and needs no file.
  ipDbLocation = "/nonexistent/city.mmdb";
  // A cached address never opens the (now missing) database.
  EXPECT_EQ(GetCityAndCountryFromRequest(from("81.2.69.160:2")), "Londres, Royaume-Uni");
}

// Eight threads ask for the same address from different ports, so they compete for one cache
// entry. If two of them missed at the same time, two answers would end in a full stop.
TEST_F(Location, ConcurrentLookupsAreSerialised) {
  constexpr int kThreads = 8;
  // Sized before the threads start, so each one writes its own element and got needs no lock.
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

// Damaged copies of the fixture database, made once per run.
class UnusableDatabase : public Location {
 protected:
  // Writes a changed copy of the fixture database into dir_ under the given name and returns its
  // path; damage edits the whole content in memory. The temporary ofstream is destroyed at the end
  // of its statement, so the file is closed before a caller uses the path.
  static std::string make(const std::string& name, const std::function<void(std::string&)>& damage) {
    std::ifstream in(*db_, std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    damage(bytes);
    std::string path = (*dir_ / name).string();
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  // gzip -c leaves the source database in place, and the shell's redirect replaces an earlier
  // copy, so several tests can call this.
  static std::string gzipped() {
    std::string path = (*dir_ / "GeoLite2-City.mmdb.gz").string();
    std::string cmd = "gzip -c '" + *db_ + "' > '" + path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
  }
  // The location text and the log lines of one lookup.
  std::pair<std::string, std::vector<std::string>> lookUp(const std::string& remote) {
    // The capture lives for one lookup only, so lines of earlier lookups do not get mixed in.
    // Lines() returns a copy, which outlasts it.
    testing::LogCapture capture;
    std::string text = GetCityAndCountryFromRequest(from(remote));
    return {text, capture.Lines()};
  }
};

const std::string kUnusable = "City database unusable, clients are logged as \"location unknown\": ";

// A lookup must give a text rather than fail the sign-in, whatever is wrong with the file. Each
// kind of damage is tried with three addresses, and the exact error is checked in the log.
TEST_F(UnusableDatabase, SignInGoesOnWithoutALocation) {
  struct Case {
    std::string name;
    std::string db;
    std::string error;  // after kUnusable
  };
  const std::string dir = dir_->string();
  const std::string garbage =
      make("garbage.mmdb", [](std::string& b) { b = "this is not a MaxMind database"; });
  // The format keeps its metadata at the end of the file, so dropping the second half removes it.
  const std::string truncated = make("truncated.mmdb", [](std::string& b) { b.resize(b.size() / 2); });
  // Search-tree records that point past the end of the file: it opens, but
  // every lookup fails.
  const std::string badTree = make("bad-tree.mmdb", [](std::string& b) {
    // The search tree is at the start of the file. At most half of the bytes are overwritten, so
    // the metadata at the end survives and the file can still be opened.
    std::fill_n(b.begin(), std::min<std::size_t>(b.size() / 2, 4096), '\xff');
  });
  const std::string gz = gzipped();
  const std::vector<Case> cases = {
      {"missing", dir + "/none.mmdb", "open " + dir + "/none.mmdb: no such file or directory"},
      {"missing directory", "/nonexistent/city.mmdb",
       "open /nonexistent/city.mmdb: no such file or directory"},
      {"a directory", dir, "open " + dir + ": no such device"},
      {"not a database", garbage, garbage + ": The MaxMind DB file contains invalid metadata"},
      {"gzipped database", gz, gz + ": The MaxMind DB file contains invalid metadata"},
      {"truncated database", truncated, truncated + ": The MaxMind DB file contains invalid metadata"},
      {"damaged search tree", badTree, badTree + ": The MaxMind DB file's search tree is corrupt"},
  };
  for (const auto& c : cases) {
    // now_ stands still in this loop, so it is this reset that lets the next case log its line
    // within the same minute.
    ResetLocationCache();
    ipDbLocation = c.db;
    // Each literal is converted to a std::string, so the comparison below is between texts and not
    // pointers.
    for (const std::string remote : {"81.2.69.160:1", "[2a02:1000::1]:443", "89.160.20.1:1"}) {
      auto [text, lines] = lookUp(remote);
      EXPECT_EQ(text, "location unknown") << c.name << " " << remote;
      // One line names the error; the next lookups of the minute stay quiet.
      if (remote == "81.2.69.160:1") {
        EXPECT_EQ(lines, std::vector<std::string>{kUnusable + c.error}) << c.name;
      } else {
        // lines.front() is reached only when the check fails, and then there is a line to show.
        EXPECT_TRUE(lines.empty()) << c.name << " " << remote << ": " << lines.front();
      }
    }
    // Failures are not cached; otherwise a client would stay unknown after a good database is put
    // in place.
    EXPECT_EQ(LocationCacheSize(), 0u) << c.name;
    // Loopback clients never need the database.
    EXPECT_EQ(lookUp("127.0.0.1:1").first, "localhost") << c.name;
  }
}

TEST_F(UnusableDatabase, AtMostOneLineAMinute) {
  ipDbLocation = (*dir_ / "none.mmdb").string();
  struct Step {
    std::chrono::seconds after;  // since the previous step
    bool line;
  };
  // Added up, the lookups happen at 0, 1, 59, 60, 119, 120 and 720 seconds, and lines appear at 0,
  // 60, 120 and 720. The minute counts from the last line, not from the last lookup, and exactly
  // 60 seconds is enough.
  const std::vector<Step> steps = {{0s, true},   {1s, false}, {58s, false}, {1s, true},
                                   {59s, false}, {1s, true},  {600s, true}};
  for (std::size_t i = 0; i < steps.size(); i++) {
    now_ += steps[i].after;
    auto [text, lines] = lookUp("81.2.69.160:1");
    EXPECT_EQ(text, "location unknown") << "step " << i;
    EXPECT_EQ(lines.size(), steps[i].line ? 1u : 0u) << "step " << i;
  }
}

TEST_F(UnusableDatabase, ConcurrentLookupsTellItOnce) {
  ipDbLocation = (*dir_ / "none.mmdb").string();
  constexpr int kThreads = 8;
  std::vector<std::string> got(kThreads);
  // One capture spans all threads. Calling lookUp in each thread would register several sinks at
  // once, and one could collect the lines of another.
  testing::LogCapture capture;
  {
    // jthread joins in its destructor, so the end of this block guarantees that got and the
    // capture are complete before they are read.
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; t++)
      threads.emplace_back(
          [&, t] { got[t] = GetCityAndCountryFromRequest(from("81.2.69." + std::to_string(t) + ":1")); });
  }
  for (const auto& g : got) EXPECT_EQ(g, "location unknown");
  EXPECT_EQ(capture.Lines().size(), 1u);
}

// Follows one path through missing, good, gzipped and good again. The cache is not reset in
// between, so each step also depends on what the earlier ones left in it.
TEST_F(UnusableDatabase, ADatabasePutInPlaceIsUsedWithoutRestart) {
  const std::string path = (*dir_ / "later.mmdb").string();
  ipDbLocation = path;
  EXPECT_EQ(lookUp("81.2.69.160:1").first, "location unknown");

  // The database arrives: the very next lookup uses it.
  std::filesystem::copy_file(*db_, path);
  // The same address failed a moment ago, so a full answer here shows that the failure was not
  // remembered.
  auto [text, lines] = lookUp("81.2.69.160:2");
  EXPECT_EQ(text, "Londres, Royaume-Uni.");
  EXPECT_TRUE(lines.empty());
  EXPECT_EQ(lookUp("[2a02:1000::5]:2").first, "Berlin, Allemagne.");

  // Replaced by a gzipped copy a minute later: cached clients keep their
  // answer, new ones are unknown, and the error is told.
  now_ += 1min;
  // The file already exists, and copy_file reports an error in that case unless told to overwrite.
  std::filesystem::copy_file(gzipped(), path, std::filesystem::copy_options::overwrite_existing);
  EXPECT_EQ(lookUp("81.2.69.160:3").first, "Londres, Royaume-Uni");
  auto [later, more] = lookUp("89.160.20.1:3");
  EXPECT_EQ(later, "location unknown");
  EXPECT_EQ(more,
            std::vector<std::string>{kUnusable + path + ": The MaxMind DB file contains invalid metadata"});

  // Repaired again.
  std::filesystem::copy_file(*db_, path, std::filesystem::copy_options::overwrite_existing);
  // This address got "location unknown" just before; the full stop shows that it now comes from
  // the database.
  EXPECT_EQ(lookUp("89.160.20.1:4").first,
            "Link\xc3\xb6ping, Su\xc3\xa8"
            "de.");
}

// CheckCityDatabase reports a file that exists but cannot be used, and stays silent about a
// missing one. The lookup afterwards shows whether the line for this minute has already been
// spent.
TEST_F(UnusableDatabase, StartUpCheck) {
  struct Case {
    std::string name;
    std::string db;
    std::vector<std::string> lines;
  };
  const std::string dir = dir_->string();
  const std::string garbage =
      make("garbage.mmdb", [](std::string& b) { b = "this is not a MaxMind database"; });
  const std::vector<Case> cases = {
      {"missing: told at the first remote sign-in", dir + "/none.mmdb", {}},
      {"readable", *db_, {}},
      {"not a database", garbage, {kUnusable + garbage + ": The MaxMind DB file contains invalid metadata"}},
      {"a directory", dir, {kUnusable + "open " + dir + ": no such device"}},
  };
  for (const auto& c : cases) {
    ResetLocationCache();
    ipDbLocation = c.db;
    {
      // The block ends this capture before lookUp starts its own, so the start-up lines and the
      // lookup's lines stay apart.
      testing::LogCapture capture;
      CheckCityDatabase();
      EXPECT_EQ(capture.Lines(), c.lines) << c.name;
    }
    // The start-up line counts for the minute.
    auto [text, lines] = lookUp("81.2.69.160:1");
    // A line is due only if the database is unusable and the check said nothing: 1 for the missing
    // file, 0 for the readable one, and 0 for garbage and the directory, which were already
    // reported.
    EXPECT_EQ(lines.size(), c.lines.empty() && c.db != *db_ ? 1u : 0u) << c.name;
    EXPECT_EQ(text, c.db == *db_ ? "Londres, Royaume-Uni." : "location unknown") << c.name;
  }
}

}  // namespace
}  // namespace tessera::log
