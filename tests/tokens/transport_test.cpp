/*
 * Checks how tokens travel over HTTP and where their key comes from. The first fixture freezes the
 * clock and covers both directions: StoreData writes a token into a Set-Cookie header, and
 * ExtractAndValidateToken finds one in the query, a cookie or the Authorization header. The second
 * fixture runs newManager on a key file in a scratch directory and captures the log, to show when
 * a key is reused, replaced or kept only in memory. It leaves the real clock in place, so its
 * tests use expiries relative to the current time.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "log/logger.hpp"
#include "platform/http/date.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/url.hpp"
#include "platform/text/base64.hpp"
#include "tokens/tokens.hpp"

namespace http = tessera::platform::http;
namespace json = tessera::platform::json;
namespace text = tessera::platform::text;
namespace tokens = tessera::tokens;
namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

struct Payload {
  std::string Login;
  std::string XSRFToken;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("login", &Payload::Login), json::Field("xsrftoken", &Payload::XSRFToken));
  }
};

const system_clock::time_point fixedNow = system_clock::time_point(seconds(1700000000));

// Freezes tokens::now at fixedNow for each test and restores it afterwards, because the clock is a
// global shared by the whole program. A test may install another clock midway, as TearDown puts
// back the one saved at the start.
class TransportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = tokens::now;
    tokens::now = [] { return fixedNow; };
  }
  void TearDown() override { tokens::now = saved_; }
  std::string seal(const std::string& login) {
    // The login is the only thing that differs between tokens sealed here, so it tells which token
    // was read.
    return *m_.CreateToken(Payload{login, "x"}, fixedNow + hours(1));
  }
  tokens::manager m_{std::string(32, 'k'), false};
  std::function<system_clock::time_point()> saved_;
};

TEST_F(TransportTest, StoreDataCookie) {
  struct Case {
    const char* name;
    std::string host;
    bool debug;
    std::string attributes;  // after name=value
  };
  const std::string expires = "; Expires=" + http::FormatHttpDate(fixedNow + hours(24));
  // Pins the date text itself, as the rows below only reuse the formatter's output: 1700000000
  // plus 86400 seconds is this moment.
  EXPECT_EQ(expires, "; Expires=Wed, 15 Nov 2023 22:13:20 GMT");
  // Domain is written for a plain host name or an IPv4 address, without a leading dot. It is left
  // out for an empty host, a host with a port and an IPv6 address. Debug mode changes nothing but
  // the Secure attribute.
  const std::vector<Case> cases = {
      {"production", "example.com", false,
       "; Domain=example.com" + expires + "; HttpOnly; Secure; SameSite=Lax"},
      {"debug has no Secure", "example.com", true,
       "; Domain=example.com" + expires + "; HttpOnly; SameSite=Lax"},
      {"empty host", "", false, expires + "; HttpOnly; Secure; SameSite=Lax"},
      {"host with port", "example.com:8443", false, expires + "; HttpOnly; Secure; SameSite=Lax"},
      {"IPv4 host", "192.0.2.7", false, "; Domain=192.0.2.7" + expires + "; HttpOnly; Secure; SameSite=Lax"},
      {"IPv6 host", "::1", false, expires + "; HttpOnly; Secure; SameSite=Lax"},
      {"leading dot dropped", ".example.com", false,
       "; Domain=example.com" + expires + "; HttpOnly; Secure; SameSite=Lax"},
  };
  for (const auto& c : cases) {
    tokens::manager m{std::string(32, 'k'), c.debug};
    http::ResponseRecorder w;
    // A cookie set beforehand must survive, so StoreData has to add its header and not replace the
    // existing one.
    w.Header().Add("Set-Cookie", "earlier=1");
    m.StoreData(Payload{"alice", "x"}, c.host, "auth_token", hours(24), w);
    const auto cookies = w.Header().Values("Set-Cookie");
    ASSERT_EQ(cookies.size(), 2u) << c.name;
    EXPECT_EQ(cookies[0], "earlier=1") << c.name;
    const std::string& set = cookies[1];
    ASSERT_TRUE(set.starts_with("auth_token=")) << c.name;
    const auto semi = set.find(';');
    // 11 is the length of "auth_token=". The value ends at the first semicolon, a character that
    // base64 never contains.
    const std::string value = set.substr(11, semi - 11);
    EXPECT_EQ(set.substr(semi), c.attributes) << c.name;
    Payload got;
    ASSERT_TRUE(m.unstoreData(value, got)) << c.name;
    EXPECT_EQ(got.Login, "alice");
    EXPECT_EQ(w.Code, 200) << c.name;
  }
}

// When sealing fails, the error text becomes the response body and no cookie is set.
TEST_F(TransportTest, StoreDataFailureAnswers500) {
  tokens::manager bad{"", false};
  http::ResponseRecorder w;
  bad.StoreData(std::string("state"), "example.com", "oauth2_state", seconds(30), w);
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(w.Body, "invalid token key size 0 (must be 16, 24 or 32 bytes)\n");
  EXPECT_FALSE(w.SentHeader.Has("Set-Cookie"));
  EXPECT_FALSE(w.Header().Has("Set-Cookie"));
}

TEST_F(TransportTest, ExtractSources) {
  const std::string cookieTok = seal("cookie");
  const std::string queryTok = seal("query");
  const std::string headerTok = seal("header");
  // Builds a Basic header from "user:password" text; the token is expected in the password part.
  auto basic = [](const std::string& s) { return "Basic " + text::Base64Encode(s); };
  // A token with "+" in it, to show what an unescaped query does to it.
  std::string plusTok;
  // Each sealing draws a fresh nonce and so gives a different text, which makes repeating it a way
  // to get a "+". The limit keeps the loop finite, and the check after it stops the test if none
  // turned up.
  for (int i = 0; i < 200 && plusTok.find('+') == std::string::npos; ++i) plusTok = seal("plus");
  ASSERT_NE(plusTok.find('+'), std::string::npos);

  struct Case {
    std::string name;
    std::string query;   // raw query
    std::string cookie;  // Cookie header, empty for none
    std::string auth;    // Authorization header, empty for none
    bool checkXSRF;
    std::string wantLogin;  // empty: an error is expected
    // Compared only on success, since a failed result holds no flag.
    bool wantFlag;
    std::string wantError;
  };
  // The query comes first, then the cookie, then the Authorization header. An empty query token
  // counts as absent, but a cookie of the right name ends the search even when it is empty or
  // invalid. The flag is true only for a token from a cookie with checkXSRF set. A header of the
  // wrong form gives "could not extract token", while a well-formed one with a bad token gives the
  // error of opening it. For Basic, the token is the part between the first and the second colon.
  const std::vector<Case> cases = {
      {"query wins over cookie", "token=" + http::QueryEscape(queryTok), "auth_token=" + cookieTok, "", true,
       "query", false, ""},
      {"empty query token falls through", "token=&a=b", "auth_token=" + cookieTok, "", true, "cookie", true,
       ""},
      {"first query value", "token=" + http::QueryEscape(queryTok) + "&token=x", "", "", false, "query",
       false, ""},
      {"cookie with XSRF check", "", "auth_token=" + cookieTok, "", true, "cookie", true, ""},
      {"cookie without XSRF check", "", "auth_token=" + cookieTok, "", false, "cookie", false, ""},
      {"first cookie of the name", "", "a=1; auth_token=" + cookieTok + "; auth_token=" + headerTok, "", true,
       "cookie", true, ""},
      {"quoted cookie", "", "auth_token=\"" + cookieTok + "\"", "", false, "cookie", false, ""},
      {"cookie wins over header", "", "auth_token=" + cookieTok, "Bearer " + headerTok, true, "cookie", true,
       ""},
      {"invalid cookie is not followed by the header", "", "auth_token=AAAA", "Bearer " + headerTok, true, "",
       true, "failed to decrypt token"},
      {"empty cookie", "", "auth_token=", "", true, "", true, "failed to decrypt token"},
      {"other cookie only", "", "session=" + cookieTok, "", true, "", false, "could not extract token"},
      {"bearer", "", "", "Bearer " + headerTok, true, "header", false, ""},
      {"bearer in lower case", "", "", "bearer " + headerTok, true, "", false, "could not extract token"},
      {"two spaces", "", "", "Bearer  " + headerTok, true, "", false, "could not extract token"},
      {"third part", "", "", "Bearer " + headerTok + " x", true, "", false, "could not extract token"},
      {"trailing space", "", "", "Bearer " + headerTok + " ", true, "", false, "could not extract token"},
      {"scheme alone", "", "", "Bearer", true, "", false, "could not extract token"},
      {"other scheme", "", "", "Token " + headerTok, true, "", false, "could not extract token"},
      {"basic", "", "", basic("anyone:" + headerTok), true, "header", false, ""},
      {"basic without user", "", "", basic(":" + headerTok), true, "header", false, ""},
      {"basic two colons", "", "", basic("u:" + headerTok + ":rest"), true, "header", false, ""},
      {"basic no colon", "", "", basic(headerTok), true, "", false, "could not extract token"},
      {"basic not base64", "", "", "Basic %%%%", true, "", false, "could not extract token"},
      {"basic empty password", "", "", basic("user:"), true, "", false, "failed to decrypt token"},
      {"nothing", "", "", "", true, "", false, "could not extract token"},
      {"unescaped plus in query", "token=" + plusTok, "", "", true, "", false, "failed to unbase64 token"},
      {"escaped plus in query", "token=" + http::QueryEscape(plusTok), "", "", true, "plus", false, ""},
  };
  for (const auto& c : cases) {
    // The query is appended as it stands, so a row must escape its own token. An unescaped "+" is
    // read as a space, which the base64 step then refuses.
    auto r = http::NewRequest("GET", "/api/x" + (c.query.empty() ? "" : "?" + c.query));
    // An empty string means that the header is not sent at all, which differs from the row with
    // "auth_token=" and no value.
    if (!c.cookie.empty()) r.Header.Add("Cookie", c.cookie);
    if (!c.auth.empty()) r.Header.Add("Authorization", c.auth);
    Payload got;
    auto res = m_.ExtractAndValidateToken(r, "auth_token", got, c.checkXSRF);
    if (c.wantLogin.empty()) {
      ASSERT_FALSE(res) << c.name;
      EXPECT_EQ(res.error(), c.wantError) << c.name;
      continue;
    }
    ASSERT_TRUE(res) << c.name << ": " << res.error();
    EXPECT_EQ(*res, c.wantFlag) << c.name;
    EXPECT_EQ(got.Login, c.wantLogin) << c.name;
  }
}

TEST_F(TransportTest, CookieRoundTripAndExpiry) {
  http::ResponseRecorder w;
  m_.StoreData(Payload{"bob", "x"}, "example.com", "auth_token", hours(24), w);
  const std::string set = w.Header().Get("Set-Cookie");
  auto r = http::NewRequest("GET", "/");
  // Only the name=value pair goes back, as a browser would send it, without the attributes.
  r.Header.Add("Cookie", set.substr(0, set.find(';')));
  Payload got;
  auto ok = m_.ExtractAndValidateToken(r, "auth_token", got, true);
  ASSERT_TRUE(ok);
  EXPECT_TRUE(*ok);
  EXPECT_EQ(got.Login, "bob");

  // One second past the expiry is the first moment at which the token is refused.
  tokens::now = [] { return fixedNow + hours(24) + seconds(1); };
  auto late = m_.ExtractAndValidateToken(r, "auth_token", got, true);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "token expired");
}

// Runs newManager in a scratch working directory and keeps the log lines.
class KeyFileTest : public ::testing::Test {
 protected:
  // The process id and the test name keep the directories of parallel runs apart, and a leftover
  // from an earlier process with the same id is removed first. Log lines go to lines_ through a
  // sink instead of standard output. The sink captures this, so TearDown has to remove it before
  // the fixture goes away.
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tessera-keys-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "configs");
    keyfile_ = (dir_ / "configs" / "tokenskey.json").string();
    tessera::log::Logger.SetStdout(false);
    sink_ = tessera::log::Logger.AddSink([this](std::string_view line) {
      // Drop the date prefix and the newline.
      std::string s(line.substr(20));
      if (!s.empty() && s.back() == '\n') s.pop_back();
      lines_.push_back(s);
    });
  }
  void TearDown() override {
    tessera::log::Logger.RemoveSink(sink_);
    tessera::log::Logger.SetStdout(true);
    fs::remove_all(dir_);
  }
  std::string fileText() const {
    std::ifstream in(keyfile_, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before
  // newManager reads it.
  void writeFile(const std::string& text) const { std::ofstream(keyfile_, std::ios::binary) << text; }
  // Stands for a program start. Earlier log lines are dropped, so a test sees only those of the
  // latest start.
  tokens::manager start(bool debug = false) {
    lines_.clear();
    return tokens::newManager(keyfile_, debug);
  }
  // The exact text of a saved key file: indented with a tab and with no newline at the end.
  static std::string keyText(const std::string& key) {
    return "{\n\t\"Key\": \"" + text::Base64Encode(key) + "\"\n}";
  }

  fs::path dir_;
  std::string keyfile_;
  int sink_ = 0;
  std::vector<std::string> lines_;
};

TEST_F(KeyFileTest, CreatedThenReused) {
  auto first = start(true);
  EXPECT_EQ(first.key.size(), 32u);
  EXPECT_TRUE(first.debugMode);
  EXPECT_EQ(lines_, std::vector<std::string>{"Token signing key set"});
  const std::string text = fileText();
  EXPECT_EQ(text, keyText(first.key));
  struct stat st {};
  ::stat(keyfile_.c_str(), &st);
  // The mask covers all permission bits of group and others, so any access beyond the owner's
  // fails the test.
  EXPECT_EQ(st.st_mode & 0077, 0u) << "the key file is private";
  const std::string token = *first.CreateToken(std::string("before restart"), system_clock::now() + hours(1));

  // A second start on the same file must take over the key, or tokens from before a restart would
  // stop opening. Debug mode comes from the argument and not from the file.
  auto second = start(false);
  EXPECT_EQ(second.key, first.key);
  EXPECT_FALSE(second.debugMode);
  EXPECT_EQ(lines_, std::vector<std::string>{"Token signing key set"});
  // Reusing a key leaves the file untouched, byte for byte.
  EXPECT_EQ(fileText(), text);
  std::string got;
  ASSERT_TRUE(second.unstoreData(token, got));
  EXPECT_EQ(got, "before restart");
}

TEST_F(KeyFileTest, FileCases) {
  struct Case {
    const char* name;
    std::string file;
    std::size_t wantSize;  // key length after start
    bool rewritten;
  };
  // A file that cannot be read as a key record is replaced by one with a new 32-byte key. Anything
  // that does parse is kept as it is, even if its key is empty, null or absent. The member name
  // also matches in lower case, and unknown members are ignored.
  const std::vector<Case> cases = {
      {"not JSON", "garbage", 32, true},
      {"Key not base64", R"({"Key":"***"})", 32, true},
      {"Key a number", R"({"Key":5})", 32, true},
      {"AES-128 key", keyText(std::string(16, 'a')), 16, false},
      {"AES-192 key", keyText(std::string(24, 'b')), 24, false},
      {"compact file with other members",
       R"({"Other":1,"key":")" + text::Base64Encode(std::string(32, 'c')) + R"("})", 32, false},
      {"empty key", R"({"Key": ""})", 0, false},
      {"null key", R"({"Key": null})", 0, false},
      {"no key", "{}", 0, false},
  };
  for (const auto& c : cases) {
    writeFile(c.file);
    auto m = start();
    EXPECT_EQ(m.key.size(), c.wantSize) << c.name;
    EXPECT_EQ(lines_, std::vector<std::string>{"Token signing key set"}) << c.name;
    if (c.rewritten) {
      // The saved key must be the one in use, or the next start would load a different one.
      EXPECT_EQ(fileText(), keyText(m.key)) << c.name;
    } else {
      EXPECT_EQ(fileText(), c.file) << c.name;
    }
  }

  // Tokens of a replaced key no longer open.
  writeFile(keyText(std::string(32, 'o')));
  auto old = start();
  // Sealed under the key that the next start replaces, with an expiry far enough ahead that only
  // the key can make it fail.
  const std::string token = *old.CreateToken(1, system_clock::now() + hours(1));
  writeFile("not json");
  auto fresh = start();
  int v = 0;
  EXPECT_EQ(fresh.unstoreData(token, v).error(), "failed to decrypt token");

  // An empty key starts, but sealing answers 500.
  writeFile(R"({"Key": ""})");
  auto empty = start();
  http::ResponseRecorder w;
  empty.StoreData(1, "example.com", "auth_token", hours(24), w);
  EXPECT_EQ(w.Code, 500);
}

// Removing the directory makes saving fail even for root, whom file permissions would not stop.
// The manager still works with its new key, and the failure shows only in the log.
TEST_F(KeyFileTest, UnwritableConfigs) {
  fs::remove_all(dir_ / "configs");
  auto m = start();
  EXPECT_EQ(m.key.size(), 32u);
  EXPECT_EQ(lines_,
            (std::vector<std::string>{"Token signing key could not be saved", "Token signing key set"}));
  std::string got;
  ASSERT_TRUE(m.unstoreData(*m.CreateToken(std::string("mem"), system_clock::now() + hours(1)), got));
  EXPECT_EQ(got, "mem");
  // With nothing on disk, each start draws another key, so tokens do not outlive the process that
  // sealed them.
  auto again = start();
  EXPECT_NE(again.key, m.key) << "an unsaved key lives only in memory";
}

TEST_F(KeyFileTest, InitSetsManager) {
  tokens::Init(keyfile_, true);
  EXPECT_EQ(tokens::Manager.key.size(), 32u);
  EXPECT_TRUE(tokens::Manager.debugMode);
  EXPECT_EQ(fileText(), keyText(tokens::Manager.key));
  // Manager is global, so it is reset to keep this test's key and debug mode from reaching later
  // tests.
  tokens::Manager = {};
}

TEST_F(KeyFileTest, ClockMovedADayAhead) {
  auto m = start();
  auto saved = tokens::now;
  http::ResponseRecorder w;
  m.StoreData(std::string("v"), "", "auth_token", hours(24), w);
  const std::string set = w.Header().Get("Set-Cookie");
  // Skips the 11 characters of "auth_token=" and stops before the attributes.
  const std::string token = set.substr(11, set.find(';') - 11);
  std::string got;
  EXPECT_TRUE(m.unstoreData(token, got));
  // Captures a copy of the earlier clock. Calling tokens::now here instead would call this same
  // function without end.
  tokens::now = [saved] { return saved() + hours(24) + seconds(2); };
  auto r = m.unstoreData(token, got);
  // Restored before the assertions, because a failing ASSERT leaves the test at once and this
  // fixture's TearDown does not reset the clock.
  tokens::now = saved;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "token expired");
}

}  // namespace
