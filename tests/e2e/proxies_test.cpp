// The client address behind a reverse proxy: TRUSTED_PROXIES decides whose
// Forwarded and X-Forwarded-For headers the real server believes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "e2e/users_fixture.hpp"

namespace tessera::e2e {
namespace {

using users::call;
using Headers = std::vector<std::pair<std::string, std::string>>;

// Writes the test city database into the server's working directory.
void installCityDatabase(const WorkDir& dir) {
  const fs::path db = dir.Path() / "configs" / "ipgeodatabase" / "GeoLite2-City.mmdb";
  fs::create_directories(db.parent_path());
  // TESSERA_SOURCE_DIR is a string literal joined at compile time. The single quotes keep a path
  // with spaces in one piece for the shell.
  const std::string cmd =
      "perl '" TESSERA_SOURCE_DIR "/tests/log/fixtures/make-city-db.pl' '" + db.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// The first line of standard output after offset that matches re, waiting
// for the server to write it; empty when none comes.
std::string awaitLine(const Process& p, std::size_t offset, const std::regex& re) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (true) {
    // Each pass splits the output again from offset, so a line that was only partly written in one
    // pass is seen whole in a later one. The clock is read after the scan, which means the output
    // is searched at least once.
    for (const auto& l : Lines(p.Stdout().substr(offset))) {
      if (std::regex_search(l, re)) return l;
    }
    if (std::chrono::steady_clock::now() > until) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

class TrustedProxiesTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server = users::startSeededServer({{"TRUSTED_PROXIES", "10.0.0.0/8, 127.0.0.1, ::1"}});
    // The directory belongs to the server object, so the database can only be written once the
    // server is up. The sign-in test therefore relies on the server opening it later than
    // start-up.
    installCityDatabase(server->dir);
  }
  static void TearDownTestSuite() { server.reset(); }
  // One server and one growing output serve the whole suite, which is why each check notes an
  // offset before its request.
  static inline std::unique_ptr<DebugServer> server;
};

// The request log of debug mode shows the address every handler sees.
TEST_F(TrustedProxiesTest, RequestLogShowsTheForwardedClient) {
  struct Case {
    std::string name;
    Headers headers;
    std::string want;  // a regular expression for the logged address
  };
  const std::vector<Case> cases = {
      {"no header", {}, R"(127\.0\.0\.1:\d+)"},
      {"X-Forwarded-For", {{"X-Forwarded-For", "203.0.113.7"}}, R"(203\.0\.113\.7)"},
      {"X-Forwarded-For chain",
       {{"X-Forwarded-For", "198.51.100.1, 203.0.113.7, 10.0.0.2"}},
       R"(203\.0\.113\.7)"},
      {"Forwarded IPv6 with port",
       {{"Forwarded", R"(for="[2001:db8::5]:4711";proto=https)"}},
       R"(\[2001:db8::5\]:4711)"},
      {"Forwarded before X-Forwarded-For",
       {{"X-Forwarded-For", "198.51.100.1"}, {"Forwarded", "for=203.0.113.8"}},
       R"(203\.0\.113\.8)"},
      {"malformed Forwarded", {{"Forwarded", R"(for="203.0.113.7)"}}, R"(127\.0\.0\.1:\d+)"},
      {"malformed X-Forwarded-For", {{"X-Forwarded-For", "203.0.113.7, ???"}}, R"(127\.0\.0\.1:\d+)"},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (Proto proto : {Proto::Http1, Proto::Http2}) {
      // Each request gets a path of its own, /probe/1 to /probe/14 for seven cases over two
      // protocols, so a line of another case cannot satisfy the search.
      const std::string path = "/probe/" + std::to_string(++n);
      const std::size_t offset = server->process.Stdout().size();
      auto r = call(server->port, "GET", path, nullptr, std::nullopt, proto, c.headers);
      EXPECT_EQ(r.status, 200) << c.name << " " << ProtoName(proto) << " " << r.error;
      const std::string line =
          awaitLine(server->process, offset, std::regex("GET " + path + " " + c.want + "( |$)"));
      EXPECT_FALSE(line.empty()) << c.name << " " << ProtoName(proto) << "\n"
                                 << server->process.Stdout().substr(offset);
    }
  }
}

// The sign-in lines carry the forwarded address and its location.
TEST_F(TrustedProxiesTest, SignInLinesShowTheClientAndItsCity) {
  std::size_t offset = server->process.Stdout().size();
  auto ok = call(server->port, "POST", "/Login", nullptr, R"({"login":"admin","password":"admin-pass"})",
                 Proto::Http2, {{"X-Forwarded-For", "81.2.69.160, 127.0.0.1"}});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_FALSE(awaitLine(server->process, offset,
                         std::regex(R"(\| admin \(Ann Smith\) \| Login success \| 81\.2\.69\.160 \| )"
                                    R"(Londres, Royaume-Uni\.?$)"))
                   .empty())
      << server->process.Stdout().substr(offset);

  offset = server->process.Stdout().size();
  // The port given in Forwarded stays in the logged address, yet the city must still be found from
  // the address without it.
  auto refused = call(server->port, "POST", "/Login", nullptr, R"({"login":"admin","password":"wrong"})",
                      Proto::Http1, {{"Forwarded", R"(for="89.160.20.112:5050")"}});
  ASSERT_EQ(refused.status, 403);
  EXPECT_FALSE(
      awaitLine(server->process, offset,
                std::regex(R"(\| admin \| Login failure \| 89\.160\.20\.112:5050 \| Linköping, Suède\.?$)"))
          .empty())
      << server->process.Stdout().substr(offset);
}

// A peer outside TRUSTED_PROXIES cannot choose its address.
TEST(TrustedProxies, HeadersOfOtherPeersAreIgnored) {
  DebugServer server(Env{{"HOSTNAME", "localhost"}, {"TRUSTED_PROXIES", "10.0.0.0/8"}});
  for (const Headers& headers :
       {Headers{{"X-Forwarded-For", "203.0.113.7"}}, Headers{{"Forwarded", "for=203.0.113.7"}}}) {
    const std::size_t offset = server.process.Stdout().size();
    auto r = call(server.port, "GET", "/untrusted", nullptr, std::nullopt, Proto::Http1, headers);
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_FALSE(
        awaitLine(server.process, offset, std::regex(R"(GET /untrusted 127\.0\.0\.1:\d+( |$))")).empty())
        << headers[0].first << "\n"
        << server.process.Stdout().substr(offset);
  }
}

// A list that names no address is a configuration error, not "trust nobody".
TEST(TrustedProxies, InvalidListStopsStartUp) {
  WorkDir dir;
  auto run =
      RunToEnd(dir, {"-debug", "-https_port", "0"}, {{"TRUSTED_PROXIES", "127.0.0.1, proxy.internal"}});
  EXPECT_TRUE(run.status.exited);
  EXPECT_EQ(run.status.code, 1);
  EXPECT_NE(run.out.find("TRUSTED_PROXIES: invalid trusted proxy \"proxy.internal\""), std::string::npos)
      << run.out << run.err;
}

}  // namespace
}  // namespace tessera::e2e
