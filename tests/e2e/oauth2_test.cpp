// OAuth2 sign-in of the real binary in debug mode against its own mock
// identity provider: browser steps played with libcurl over real sockets.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <thread>

#include "e2e/users_fixture.hpp"

namespace tessera::e2e {
namespace {

// The mock provider listens on this fixed port inside the server process. The URLs in mockEnv
// repeat the number, so both must change together, and two such servers cannot run at once.
constexpr int mockPort = 8090;

// The path selects the account the mock reports: /userinfo gives the plain user USER and
// /admininfo the administrator ADMIN. REDIRECT_URL names no port, although the server listens on a
// free one; signIn copes by taking only the path from each redirect.
std::map<std::string, std::string> mockEnv(const std::string& userInfoPath) {
  return {{"HOSTNAME", "localhost"},
          {"REDIRECT_URL", "https://localhost/OAuth2Callback"},
          {"CLIENT_ID", "tessera"},
          {"CLIENT_SECRET", "s3cret"},
          {"AUTH_URL", "http://localhost:8090/auth"},
          {"TOKEN_URL", "http://localhost:8090/token"},
          {"USERINFO_URL", "http://localhost:8090" + userInfoPath},
          {"LOGOUT_URL", "http://localhost:8090/logout"},
          {"ADMIN_GROUP", "ADMINS"},
          {"CLIENT_GROUP", "USERS"},
          {"ADMIN_ROLE", "ADMIN"}};
}

// Path and query of an absolute URL.
std::string target(const std::string& url) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/" : url.substr(slash);
}

std::string cookieHeader(const std::string& name, const std::string& setCookie) {
  return name + "=" + CookieValue(setCookie);
}

// All three responses are kept, so a test can check at which step a sign-in failed.
struct SignInResult {
  Response login;
  Response provider;
  Response callback;
  std::string authCookie;  // "auth_token=..." for a Cookie header, or empty
};

// The browser's three steps: start, the provider's redirect, the callback;
// from the given local address, when one is given.
SignInResult signIn(int port, Proto proto, const std::string& from = {}) {
  // Nothing is asserted here, because the failure tests use this function too. A step without a
  // Location header leads to "/" in the next one, and the caller sees the outcome in the result.
  SignInResult s;
  Request login;
  login.path = "/OAuth2Login";
  login.proto = proto;
  login.localAddress = from;
  s.login = Do(port, login);
  const std::string state = SetCookie(s.login, "oauth2_state");

  // This step goes to the mock in plain HTTP. The state travels in the query of the Location
  // header, and the mock's own redirect carries a state on to the callback.
  Request auth;
  auth.tls = false;
  auth.path = target(s.login.Header("Location").value_or(""));
  s.provider = Do(mockPort, auth);

  Request cb;
  cb.path = target(s.provider.Header("Location").value_or(""));
  cb.proto = proto;
  cb.localAddress = from;
  // The server compares the state in the callback's query with this cookie, so both have to reach
  // it. When the first step set no cookie, none is sent.
  if (!state.empty()) cb.headers.emplace_back("Cookie", cookieHeader("oauth2_state", state));
  s.callback = Do(port, cb);
  // An empty authCookie means that the callback signed nobody in; the failure tests rely on that.
  const std::string auth_token = SetCookie(s.callback, "auth_token");
  if (!auth_token.empty()) s.authCookie = cookieHeader("auth_token", auth_token);
  return s;
}

// The cookie alone is enough for this request; its answer supplies the XSRF token that the
// administration API needs.
Response whoAmI(int port, const std::string& cookie, Proto proto = Proto::Http1) {
  Request r;
  r.path = "/api/common/WhoAmI";
  r.proto = proto;
  r.headers.emplace_back("Cookie", cookie);
  return Do(port, r);
}

// A plain text search, good for flat JSON without spaces after colons or escaped quotes. In
// {"id":1,"login":"USER"} the key "id": is found at 1, the value starts at 6 and ends before the
// comma at 7, giving "1"; a string loses its quotes. The quotes in the key keep id from matching
// idOAuth. A missing member gives an empty string.
std::string member(const std::string& json, const std::string& name) {
  const std::string key = "\"" + name + "\":";
  const auto at = json.find(key);
  if (at == std::string::npos) return {};
  const auto start = at + key.size();
  if (json[start] == '"') return json.substr(start + 1, json.find('"', start + 1) - start - 1);
  return json.substr(start, json.find_first_of(",}", start) - start);
}

// Each case over both stores.
class OAuth2SignIn : public ::testing::TestWithParam<users::Store> {};

TEST_P(OAuth2SignIn, PlainUserThroughTheMock) {
  users::StoreServer server(GetParam(), mockEnv("/userinfo"));
  // The second step of signIn connects to the mock directly, so its port must be open first.
  ASSERT_TRUE(server.process.WaitForPort(mockPort)) << server.process.Stdout();

  for (Proto proto : {Proto::Http1, Proto::Http2}) {
    auto s = signIn(server.port, proto);
    const std::string p = ProtoName(proto);
    EXPECT_EQ(s.login.status, 307) << p;
    const std::string loc = s.login.Header("Location").value_or("");
    // Only the part before the state is fixed, since the state's value is new each time. The
    // redirect address is percent-encoded (%3A is a colon, %2F a slash) and the spaces between
    // scopes become plus signs.
    EXPECT_TRUE(
        loc.starts_with("http://localhost:8090/auth?client_id=tessera&redirect_uri=https%3A%2F%2Flocalhost%"
                        "2FOAuth2Callback&response_type=code&scope=login+memberOf+displayName+email&state="))
        << loc;
    EXPECT_EQ(s.provider.status, 302) << p;
    EXPECT_EQ(s.callback.status, 302) << p << " " << s.callback.body << server.process.Stdout();
    EXPECT_EQ(s.callback.Header("Location"), "/") << p;
    // Max-Age=0 makes the browser drop the state cookie as soon as it has served its purpose.
    EXPECT_EQ(SetCookie(s.callback, "oauth2_state"), "oauth2_state=; Domain=localhost; Max-Age=0") << p;
    const std::string authSet = SetCookie(s.callback, "auth_token");
    // The expiry time varies, so the attributes before and after it are checked separately.
    EXPECT_NE(authSet.find("; Domain=localhost; Expires="), std::string::npos) << authSet;
    EXPECT_NE(authSet.find("; HttpOnly; SameSite=Lax"), std::string::npos) << authSet;

    auto me = whoAmI(server.port, s.authCookie, proto);
    EXPECT_EQ(me.status, 200) << p << " " << me.body;
    EXPECT_EQ(member(me.body, "login"), "USER") << me.body;
    EXPECT_EQ(member(me.body, "idOAuth"), "1000") << me.body;
    EXPECT_EQ(member(me.body, "displayName"), "Us ER") << me.body;
    EXPECT_EQ(member(me.body, "role"), "CLIENT") << me.body;
    // The second round signs in the same person and must find the stored user again; a duplicate
    // row would have another number.
    EXPECT_EQ(member(me.body, "id"), "1") << me.body;
    // The member is left out for a plain user, and the helper returns an empty string for that.
    EXPECT_EQ(member(me.body, "isAdmin"), "") << me.body;
    EXPECT_EQ(member(me.body, "xsrftoken").size(), 24u) << me.body;
  }

  // One login line per sign-in, through the logger (date prefix).
  int lines = 0;
  // Two lines are expected, one for each protocol in the loop above. The brackets hold only a
  // space although the user has a display name, because they show name and surname.
  for (const auto& l : Lines(server.process.Stdout())) {
    if (l.find("| USER ( ) | Login success | 127.0.0.1:") != std::string::npos && l.ends_with("| localhost"))
      ++lines;
  }
  EXPECT_EQ(lines, 2) << server.process.Stdout();

  // Logout deletes the cookie and sends the browser to the provider.
  Request out;
  out.path = "/Logout";
  // The request carries no cookie: logout answers the same way without a session.
  auto bye = Do(server.port, out);
  EXPECT_EQ(bye.status, 307);
  EXPECT_EQ(bye.Header("Location"), "http://localhost:8090/logout");
  // Comparing the whole list also shows that no second cookie is set.
  EXPECT_EQ(bye.Headers("Set-Cookie"), std::vector<std::string>{"auth_token=; Domain=localhost; Max-Age=0"});
  Request done;
  done.tls = false;
  done.path = target(*bye.Header("Location"));
  auto page = Do(mockPort, done);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "Logout OK");
  server.process.Stop();
}

TEST_P(OAuth2SignIn, AdministratorThroughTheMock) {
  users::StoreServer server(GetParam(), mockEnv("/admininfo"));
  ASSERT_TRUE(server.process.WaitForPort(mockPort));
  auto s = signIn(server.port, Proto::Http2);
  ASSERT_EQ(s.callback.status, 302) << s.callback.body << server.process.Stdout();
  auto me = whoAmI(server.port, s.authCookie);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(member(me.body, "login"), "ADMIN") << me.body;
  EXPECT_EQ(member(me.body, "role"), "ADMIN") << me.body;
  EXPECT_EQ(member(me.body, "isAdmin"), "true") << me.body;

  // The administration API opens with the cookie and its XSRF value.
  Request users;
  users.path = "/api/admin/users/";
  // The XSRF value belongs to the session in the cookie, so both come from the same sign-in.
  users.headers = {{"Cookie", s.authCookie}, {"XSRF-TOKEN", member(me.body, "xsrftoken")}};
  auto list = Do(server.port, users);
  EXPECT_EQ(list.status, 200) << list.body;
  EXPECT_NE(list.body.find("\"idOAuth\":\"1\""), std::string::npos) << list.body;
  server.process.Stop();
}

INSTANTIATE_TEST_SUITE_P(Stores, OAuth2SignIn, users::BothStores, users::StoreName);

// Failures before the store is reached.
TEST(OAuth2SignInFailure, WrongStateAndMissingStateCookie) {
  auto env = mockEnv("/userinfo");
  // At this address the mock returns a state of its own choice instead of the one it was given.
  env["AUTH_URL"] = "http://localhost:8090/auth-wrong-state";
  DebugServer server(env, {}, {"-log_file", "tessera.log"});
  ASSERT_TRUE(server.process.WaitForPort(mockPort));

  auto s = signIn(server.port, Proto::Http1);
  EXPECT_EQ(s.callback.status, 500);
  EXPECT_EQ(s.callback.body, "invalid oauth state\n");
  // The refused callback leaves the state cookie alone, unlike a successful one, which deletes it.
  EXPECT_EQ(SetCookie(s.callback, "oauth2_state"), "");
  EXPECT_EQ(s.authCookie, "");
  // A state cookie was issued and sent back, so the 500 above comes from the mismatch and not from
  // a missing cookie.
  const std::string state = CookieValue(SetCookie(s.login, "oauth2_state"));
  ASSERT_FALSE(state.empty());

  // A callback without the state cookie goes back to the start page.
  Request cb;
  cb.path = "/OAuth2Callback?state=x&code=sham_auth";
  auto bare = Do(server.port, cb);
  EXPECT_EQ(bare.status, 307);
  EXPECT_EQ(bare.Header("Location"), "/");

  // The failure lines go to standard output alone, without the date prefix.
  ASSERT_TRUE(server.process.WaitForStdout("could not extract token\n")) << server.process.Stdout();
  // The wait above was for the later of the two failures, so the line of the earlier one is
  // already in the output.
  bool wrongStateLine = false;
  for (const auto& l : Lines(server.process.Stdout())) {
    // The expected state is random and is skipped; the text at the end is what the mock sent.
    if (l.starts_with("invalid oauth state, expected '") && l.ends_with("', got 'x-bogus-nonces'"))
      wrongStateLine = true;
  }
  EXPECT_TRUE(wrongStateLine) << server.process.Stdout();
  // The leading newline shows that the message starts its line, with no date before it.
  EXPECT_TRUE(server.process.Stdout().find("\ncould not extract token\n") != std::string::npos);
  // The server is stopped before its log file is read, so nothing can be added afterwards.
  server.process.Stop();
  const std::string logFile = server.dir.Read("tessera.log");
  // Finding the start-up line proves that the log file is in use, which gives the two absence
  // checks below their meaning.
  EXPECT_NE(logFile.find("--- Server is starting ---"), std::string::npos);
  EXPECT_EQ(logFile.find("invalid oauth state"), std::string::npos) << logFile;
  EXPECT_EQ(logFile.find("could not extract token"), std::string::npos) << logFile;
}

// The fixture city database of the location tests, and a gzipped copy of it,
// built once.
struct CityDatabase {
  std::string plain, gzipped;
};
// The database is built on the first call and kept for the rest of the process. A failed build is
// kept too, as two empty strings, which the caller has to check for.
const CityDatabase& cityDatabase() {
  static const CityDatabase db = [] {
    CityDatabase d;
    // The process id keeps test programs that run at the same time from sharing a file.
    const std::string out =
        fs::temp_directory_path() / ("tessera-e2e-city-" + std::to_string(::getpid()) + ".mmdb");
    // gzip runs only if the script succeeded, and -k keeps the plain file, which is read as well.
    const std::string cmd = "perl '" TESSERA_SOURCE_DIR "/tests/log/fixtures/make-city-db.pl' '" + out +
                            "' >/dev/null 2>&1 && gzip -k '" + out + "'";
    auto read = [](const std::string& path) {
      std::ifstream in(path, std::ios::binary);
      return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    if (std::system(cmd.c_str()) == 0) {
      d.plain = read(out);
      d.gzipped = read(out + ".gz");
    }
    // Removing a file that does not exist is no error, so this also works after a failed build.
    fs::remove(out);
    fs::remove(out + ".gz");
    return d;
  }();
  return db;
}

// A client on this machine that is not 127.0.0.1 is located like a remote
// one; a city database that is missing or damaged never stops the server.
TEST(OAuth2SignInLocation, RemoteClientsAndTheCityDatabase) {
  const CityDatabase& city = cityDatabase();
  ASSERT_FALSE(city.plain.empty() || city.gzipped.empty())
      << "building the city database needs perl, libmaxmind-db-writer-perl and gzip";
  const std::string dbPath = "configs/ipgeodatabase/GeoLite2-City.mmdb";
  const std::string unusable = "City database unusable, clients are logged as \"location unknown\": ";
  struct Case {
    std::string name;
    std::optional<std::string> atStart;  // the database file at start-up
    std::string startLine;               // the line naming it, after `unusable`; empty: none
    std::string firstLine;               // the line at the first sign-in; empty: none
  };
  // The two cases differ in when the trouble is reported. A missing file goes unmentioned at
  // start-up and is named at the first sign-in; a gzipped one is found and rejected at start-up.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, "", "open ./" + dbPath + ": no such file or directory"},
      {"gzipped", city.gzipped, "./" + dbPath + ": The MaxMind DB file contains invalid metadata", ""},
  };
  for (const auto& c : cases) {
    WorkDir::Options options;
    // With no content the file is not created at all, which differs from an empty file.
    if (c.atStart) options.files[dbPath] = *c.atStart;
    DebugServer server(mockEnv("/userinfo"), options);
    ASSERT_TRUE(server.process.WaitForPort(mockPort)) << c.name;
    int startLines = 0;
    // The comparison adds 1 for each line containing the message and 0 otherwise, so a repeated
    // report would be noticed.
    for (const auto& l : Lines(server.process.Stdout())) startLines += l.find(unusable) != std::string::npos;
    EXPECT_EQ(startLines, c.startLine.empty() ? 0 : 1) << c.name << server.process.Stdout();
    if (!c.startLine.empty()) {
      EXPECT_NE(server.process.Stdout().find(unusable + c.startLine + "\n"), std::string::npos) << c.name;
    }

    // The sign-in goes on without a location.
    auto s = signIn(server.port, Proto::Http2, "127.0.0.3");
    EXPECT_EQ(s.callback.status, 302) << c.name << " " << s.callback.body << server.process.Stdout();
    EXPECT_FALSE(s.authCookie.empty()) << c.name;
    EXPECT_TRUE(server.process.WaitForStdout(" | USER ( ) | Login success | 127.0.0.3:")) << c.name;
    if (!c.firstLine.empty()) {
      EXPECT_TRUE(server.process.WaitForStdout(unusable + c.firstLine + "\n"))
          << c.name << server.process.Stdout();
    }

    // The database is put in place while the server runs: the next sign-in is located.
    server.dir.Write(dbPath, city.plain);
    // No restart takes place between the two sign-ins, so the server has to pick up the new file
    // by itself, even after rejecting the earlier one.
    auto again = signIn(server.port, Proto::Http1, "127.0.0.3");
    EXPECT_EQ(again.callback.status, 302) << c.name;
    EXPECT_TRUE(server.process.Running()) << c.name;
    EXPECT_EQ(whoAmI(server.port, again.authCookie).status, 200) << c.name;
    server.process.Stop();

    std::vector<std::string> where;
    for (const auto& l : Lines(server.process.Stdout())) {
      const auto at = l.find(" | USER ( ) | Login success | 127.0.0.3:");
      if (at != std::string::npos) where.push_back(l.substr(l.rfind(" | ") + 3));
    }
    // The order matters: the first sign-in came before the database was in place and the second
    // after it.
    EXPECT_EQ(where, (std::vector<std::string>{"location unknown", "Lyon, France."}))
        << c.name << server.process.Stdout();
  }
}

TEST(OAuth2SignInFailure, UnreachableProvider) {
  auto env = mockEnv("/userinfo");
  // Nothing answers on port 1: the exchange fails and nothing is signed in.
  env["TOKEN_URL"] = "http://127.0.0.1:1/token";
  // Only the token address is changed, so the browser still gets through the provider's page and
  // comes back with a valid state. The failure happens in the server's own request.
  DebugServer server(env);
  ASSERT_TRUE(server.process.WaitForPort(mockPort));
  auto s = signIn(server.port, Proto::Http1);
  // The browser is sent to the start page, as for a missing state cookie, and not shown an error
  // as for a wrong state.
  EXPECT_EQ(s.callback.status, 307);
  EXPECT_EQ(s.callback.Header("Location"), "/");
  EXPECT_EQ(s.authCookie, "");
  // The match stops before the cause of the failed connection, whose wording is not part of the
  // test.
  EXPECT_TRUE(server.process.WaitForStdout("Code exchange failed with 'Post \"http://127.0.0.1:1/token\": "))
      << server.process.Stdout();
  server.process.Stop();
}

}  // namespace
}  // namespace tessera::e2e
