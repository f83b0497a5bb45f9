/*
 * Tests the OAuth2 sign-in from the login redirect through the callback to the stored user and the
 * cookies, and logout as well. Most tests change the provider's answers, the environment or the
 * users file, run the flow through the fixture, and compare status, cookies, printed text and
 * stored rows. Others call the data handler directly to pin down user numbering and the choice of
 * role. One test holds two sign-ins at chosen SQL statements to force their collisions, and it
 * relies on the statement log running on the thread that executed the statement.
 */
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <latch>
#include <set>
#include <thread>

#include "auth/oauth2_fixture.hpp"
#include "platform/http/date.hpp"

namespace tessera::auth::testing {
namespace {

using namespace std::chrono_literals;

class OAuth2LoginTest : public OAuth2Fixture {};

TEST_F(OAuth2LoginTest, NewManagerReadsTheEnvironment) {
  Manager m = NewManager();
  ASSERT_NE(m.Config, nullptr);
  EXPECT_EQ(m.Hostname, "app.example");
  EXPECT_EQ(m.UserInfoURL, provider->URL("/userinfo"));
  EXPECT_EQ(m.Config->ClientID, "client");
  EXPECT_EQ(m.Config->ClientSecret, "secret");
  EXPECT_EQ(m.Config->RedirectURL, "https://app.example/OAuth2Callback");
  EXPECT_EQ(m.Config->Endpoint.AuthURL, "https://idp.example/auth");
  EXPECT_EQ(m.Config->Endpoint.TokenURL, provider->URL("/token"));
  // The scopes come from no variable the fixture sets; their order matters because it shows up in
  // the redirect URL checked by the next test.
  EXPECT_EQ(m.Config->Scopes, (std::vector<std::string>{"login", "memberOf", "displayName", "email"}));
}

TEST_F(OAuth2LoginTest, LoginSetsStateCookieAndRedirects) {
  // An address that already has a query: the login parameters must be joined to it with "&", not
  // with a second "?".
  env.Set("AUTH_URL", "https://idp.example/auth?tenant=x");
  Manager m = NewManager();
  const auto before = std::chrono::system_clock::now();
  auto s = Login(m);
  EXPECT_EQ(s.w.Code, 307);
  // 24 base64 characters ending in "==" stand for 16 bytes of state.
  ASSERT_EQ(s.state.size(), 24u);
  EXPECT_TRUE(s.state.ends_with("=="));
  EXPECT_EQ(s.w.SentHeader.Get("Location"),
            "https://idp.example/"
            "auth?tenant=x&client_id=client&redirect_uri=https%3A%2F%2Fapp.example%2FOAuth2Callback"
            "&response_type=code&scope=login+memberOf+displayName+email&state=" +
                http::QueryEscape(s.state));

  // The cookie holds the sealed state and lives 30 seconds.
  const std::string c = SetCookieFor(s.w, "oauth2_state");
  EXPECT_NE(c.find("; Domain=app.example; Expires="), std::string::npos) << c;
  std::string sealed;
  ASSERT_TRUE(tokens::Manager.unstoreData(s.cookie, sealed));
  EXPECT_EQ(sealed, s.state);
  // "Expires=" is 8 characters long and an HTTP date is 29, which cuts out just the date.
  const auto expires = http::ParseHttpDate(c.substr(c.find("Expires=") + 8, 29));
  ASSERT_TRUE(expires.has_value()) << c;
  // An HTTP date has whole seconds, so the lower bound is floored too: a login at 10.7 s expires
  // at 40.7 s, is written as 40, and is compared with 10 + 30.
  EXPECT_GE(*expires, std::chrono::floor<std::chrono::seconds>(before) + 30s);
  EXPECT_LE(*expires, std::chrono::system_clock::now() + 31s);

  // Two logins never share a state.
  EXPECT_NE(Login(m).state, s.state);
}

TEST_F(OAuth2LoginTest, LoginWithAnUnusableKeyAnswers500Only) {
  // 5 bytes is no AES key length, so sealing the state fails. The 500 must then stand alone: a
  // redirect would send the user to the provider with no cookie to compare the state with later.
  tokens::Manager.key = std::string(5, 'k');
  auto s = Login(NewManager());
  EXPECT_EQ(s.w.Code, 500);
  EXPECT_FALSE(s.w.SentHeader.Has("Location"));
  EXPECT_EQ(SetCookieFor(s.w, "oauth2_state"), "");
  EXPECT_EQ(s.w.Body.find("<a href"), std::string::npos) << s.w.Body;
}

TEST_F(OAuth2LoginTest, CallbackSignsInANewAdministrator) {
  // The numbers are out of order on purpose: the new user gets 8, one above the largest, not 4,
  // one above the last.
  WriteUsersFile(R"([{"id":1,"login":"a"},{"id":7,"login":"b"},{"id":3,"login":"c"}])");
  Manager m = NewManager();
  auto w = SignIn(m, "c0de");
  EXPECT_EQ(w.Code, 302);
  EXPECT_EQ(w.SentHeader.Get("Location"), "/");

  // The state cookie is deleted, and the sign-in cookie holds the stored user.
  EXPECT_EQ(SetCookieFor(w, "oauth2_state"), "oauth2_state=; Domain=app.example; Max-Age=0");
  auto td = SignedInAs(w);
  ASSERT_TRUE(td.has_value());
  EXPECT_EQ(td->ID, 8);
  EXPECT_EQ(td->IDOAuth, "1");
  EXPECT_EQ(td->Login, "ADMIN");
  EXPECT_EQ(td->DisplayName, "Ad MIN");
  EXPECT_EQ(td->Role, "ADMIN");
  // The role ADMIN alone does not set this flag in the sealed token.
  EXPECT_FALSE(td->IsAdmin);
  EXPECT_EQ(td->XSRFToken.size(), 24u);
  EXPECT_TRUE(td->URL.empty() && !td->ReadOnly && td->SharingUserLogin.empty());

  // The store gets just the user who signed in. The three records of the users file influence the
  // number but are not copied over.
  const auto stored = NewDataHandler().getUsers();
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].ID, 8);
  EXPECT_EQ(stored[0].Role, "ADMIN");

  // What the provider saw: one exchange with HTTP Basic, then the user-info
  // request carrying the access token.
  auto seen = provider->Requests();
  // Two requests mean that the token exchange succeeded at the first attempt, without a retry in
  // another authentication style.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(
      seen[0].Body,
      "code=c0de&grant_type=authorization_code&redirect_uri=https%3A%2F%2Fapp.example%2FOAuth2Callback");
  EXPECT_TRUE(seen[0].Header("authorization").starts_with("Basic "));
  EXPECT_EQ(seen[1].Method, "GET");
  EXPECT_EQ(seen[1].Target, "/userinfo?access_token=tok-123");
  EXPECT_EQ(seen[1].Header("authorization"), "Bearer tok-123");

  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  // A user without name and surname leaves a blank alone in the parentheses.
  EXPECT_TRUE(lines[0].ends_with(" | ADMIN ( ) | Login success | 127.0.0.1:5555 | localhost\n")) << lines[0];
  // A successful sign-in is reported in the log and leaves standard output empty.
  EXPECT_EQ(Printed(), "");
}

// The first sign-in creates the record and later ones read it back, so changed groups or display
// names at the provider do not alter a user who is already stored.
TEST_F(OAuth2LoginTest, ReturningUserKeepsStoredRole) {
  SetAnswers(tokenAnswer, {200, "application/json", userInfo});
  Manager m = NewManager();
  auto first = SignedInAs(SignIn(m));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Role, "CLIENT");
  EXPECT_EQ(first->ID, 1);
  EXPECT_TRUE(LogLines().back().ends_with(" | USER (Jo Doe) | Login success | 127.0.0.1:5555 | localhost\n"));

  // The provider now lists the user as an administrator; the stored record wins.
  SetAnswers(tokenAnswer,
             {200, "application/json",
              R"({"id":"1000","login":"USER","memberOf":["CN=ADMINS"],"displayName":"changed"})"});
  // Even with the users file gone, a known identity still signs in.
  std::filesystem::remove(UsersFile);
  auto again = SignedInAs(SignIn(m));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->Role, "CLIENT");
  EXPECT_EQ(again->DisplayName, "Us ER");
  EXPECT_EQ(NewDataHandler().getUsers().size(), 1u);
}

// Three ways for the state check to stop a callback: no cookie, a different state, and an expired
// cookie. A cookie that cannot be opened redirects to "/" with 307, while a state that does not
// match answers 500.
TEST_F(OAuth2LoginTest, StateFailures) {
  Manager m = NewManager();

  // No state cookie at all.
  auto w = Callback(m, "/OAuth2Callback?state=x&code=y", "");
  EXPECT_EQ(w.Code, 307);
  EXPECT_EQ(w.SentHeader.Get("Location"), "/");
  EXPECT_EQ(Printed(), "could not extract token\n");

  // A state that differs, as the provider's wrong-state route sends: the
  // cookie is kept, and the received value cannot forge an output line.
  auto s = Login(m);
  // %0A decodes to a line feed. It must be printed as the four characters \x0a, or the received
  // text could start an output line of its own.
  w = Callback(m, "/OAuth2Callback?state=x-bogus-nonces%0Afake&code=sham_auth", s.cookie);
  EXPECT_EQ(w.Code, 500);
  EXPECT_EQ(w.Body, "invalid oauth state\n");
  EXPECT_EQ(SetCookieFor(w, "oauth2_state"), "");
  EXPECT_EQ(SetCookieFor(w, "auth_token"), "");
  EXPECT_EQ(Printed(), "could not extract token\ninvalid oauth state, expected '" + s.state +
                           "', got 'x-bogus-nonces\\x0afake'\n");

  // A callback 31 seconds after the login.
  s = Login(m);
  // Moves only the clock used for tokens. The state was sealed for 30 seconds, so at 31 it no
  // longer opens.
  tokens::now = [] { return std::chrono::system_clock::now() + 31s; };
  w = Callback(m, "/OAuth2Callback?state=" + http::QueryEscape(s.state) + "&code=c", s.cookie);
  EXPECT_EQ(w.Code, 307);
  EXPECT_EQ(w.SentHeader.Get("Location"), "/");
  EXPECT_EQ(SetCookieFor(w, "auth_token"), "");
  const std::string printed = Printed();
  EXPECT_NE(printed.find("invalid oauth state"), std::string::npos);
  // Printed returns the text of all three steps. The quote and line end before "token expired"
  // close the message of the second step, which shows that the third added this one line and
  // nothing else.
  EXPECT_TRUE(printed.ends_with("'\ntoken expired\n")) << printed;

  // Nothing reached the provider or the store.
  EXPECT_TRUE(provider->Requests().empty());
  EXPECT_TRUE(NewDataHandler().getUsers().empty());
}

TEST_F(OAuth2LoginTest, StateFromAFormBodyWins) {
  Manager m = NewManager();
  auto s = Login(m);
  http::ResponseRecorder w;
  // Query and body disagree on both state and code. Succeeding with 302 proves that the body's
  // state was used, and the exchange below proves the same for the code.
  auto r = http::NewRequest("POST", "/OAuth2Callback?state=wrong&code=q",
                            "state=" + http::QueryEscape(s.state) + "&code=body-code");
  r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  r.Header.Set("Cookie", "oauth2_state=" + s.cookie);
  r.RemoteAddr = "127.0.0.1:5555";
  m.HandleOAuth2Callback()(w, r);
  EXPECT_EQ(w.Code, 302);
  ASSERT_FALSE(provider->Requests().empty());
  EXPECT_TRUE(provider->Requests()[0].Body.starts_with("code=body-code&"));
}

// Failures of the token or user-info request print a line and redirect to "/" with 307, and so
// does an answer without an id. Unreadable JSON or a user in no app group gives 400 with a text
// body and prints nothing. In no case may a cookie, a stored user or a login log line result.
TEST_F(OAuth2LoginTest, ProviderFailures) {
  struct Case {
    std::string name;
    ProviderAnswer token;
    ProviderAnswer info;
    int wantCode;
    std::string wantPrinted;  // exact
    std::string wantBody;     // prefix, for error answers
  };
  // Copied because SetAnswers overwrites tokenAnswer as soon as the first case runs.
  const ProviderAnswer goodToken = tokenAnswer;
  const std::vector<Case> cases = {
      {"token endpoint refuses",
       {400, "application/json", R"({"error":"invalid_grant"})"},
       infoAnswer,
       307,
       "Code exchange failed with 'oauth2: cannot fetch token: 400 Bad Request\nResponse: "
       "{\"error\":\"invalid_grant\"}'\n",
       ""},
      {"token answer without access token",
       {200, "text/plain", "token_type=bearer"},
       infoAnswer,
       307,
       "Code exchange failed with 'oauth2: server response missing access_token'\n",
       ""},
      {"user info 401",
       goodToken,
       {401, "application/json", R"({"error":"invalid_token"})"},
       307,
       "User info failed with '%!s(<nil>)'\n",
       ""},
      {"user info without id",
       goodToken,
       {200, "application/json", R"({"login":"x","memberOf":["CN=ADMINS"]})"},
       307,
       "User info failed with '%!s(<nil>)'\n",
       ""},
      {"user info malformed", goodToken, {200, "application/json", R"({"id":"1",)"}, 400, "", ""},
      {"user info empty", goodToken, {200, "application/json", ""}, 400, "", ""},
      {"user info of the wrong type", goodToken, {200, "application/json", R"({"id":1})"}, 400, "", ""},
      {"no app group",
       goodToken,
       {200, "application/json", R"({"id":"9","memberOf":["CN=OTHER_GROUP"]})"},
       400,
       "",
       "user not in an app group\n"},
      {"no groups at all",
       goodToken,
       {200, "application/json", R"({"id":"9"})"},
       400,
       "",
       "user not in an app group\n"},
  };
  Manager m = NewManager();
  for (const auto& c : cases) {
    SetAnswers(c.token, c.info);
    std::string before = Printed();
    auto w = SignIn(m);
    EXPECT_EQ(w.Code, c.wantCode) << c.name;
    // Printed grows over the whole test, so the length from before the sign-in is cut off to leave
    // this case's output.
    EXPECT_EQ(Printed().substr(before.size()), c.wantPrinted) << c.name;
    EXPECT_EQ(SetCookieFor(w, "auth_token"), "") << c.name;
    if (c.wantCode == 307) {
      EXPECT_EQ(w.SentHeader.Get("Location"), "/") << c.name;
    } else {
      EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8") << c.name;
      EXPECT_FALSE(w.Body.empty()) << c.name;
      // An empty wantBody is a prefix of everything. For the malformed answers the test therefore
      // asks only for some text, which the check above makes sure of.
      EXPECT_TRUE(w.Body.starts_with(c.wantBody)) << c.name << ": " << w.Body;
    }
    EXPECT_TRUE(NewDataHandler().getUsers().empty()) << c.name;
  }
  EXPECT_TRUE(LogLines().empty());
}

TEST_F(OAuth2LoginTest, UserInfoTransportErrorHidesTheToken) {
  boost::asio::io_context ioc;
  // Port 0 lets the system pick a free port. Closing the acceptor again leaves an address where
  // nobody listens, so the user-info request fails while connecting.
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "http://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + "/userinfo";
  probe.close();
  env.Set("USERINFO_URL", url);
  Manager m = NewManager();
  auto w = SignIn(m);
  EXPECT_EQ(w.Code, 307);
  const std::string printed = Printed();
  // The message quotes the address as configured. The request itself carries access_token in its
  // query, and that part must not be printed.
  EXPECT_TRUE(printed.starts_with("User info failed with 'Get \"" + url + "\": ")) << printed;
  EXPECT_EQ(printed.find("tok-123"), std::string::npos) << printed;
}

// A new number is one above the largest of the file's ids and the numbers the store has ever used,
// and at least 1. File 1, 7, 3 with store 20 gives 21; file 41 with store 3 gives 42. A deleted 12
// still counts and gives 13. A file that is missing or is not JSON is an error, whereas "null"
// counts as an empty list.
TEST_F(OAuth2LoginTest, NewUserNumbering) {
  struct Case {
    std::string name;
    std::optional<std::string> file;    // nullopt: no file
    std::vector<std::int64_t> stored;   // local users created first
    std::vector<std::int64_t> removed;  // then deleted again
    std::int64_t wantID;                // 0: want "Error on loading user"
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, {}, {}, 0},
      {"not json", "{oops", {}, {}, 0},
      {"null", "null", {}, {}, 1},
      {"empty array", "[]", {}, {}, 1},
      {"1, 7, 3", R"([{"id":1},{"id":7},{"id":3}])", {}, {}, 8},
      {"a single 1", R"([{"id":1}])", {}, {}, 2},
      {"descending", R"([{"id":5},{"id":2},{"id":1}])", {}, {}, 6},
      {"records without ids", R"([{"login":"a"},{"login":"b"}])", {}, {}, 1},
      {"negative and zero", R"([{"id":-4},{"id":0}])", {}, {}, 1},
      {"indented file", "[\n\t{\n\t\t\"id\": 41,\n\t\t\"login\": \"x\"\n\t}\n]", {}, {}, 42},
      {"a local user 1", "[]", {1}, {}, 2},
      {"largest ever used 12, since deleted", "[]", {12}, {12}, 13},
      {"deleted numbers above the present ones", "[]", {2, 9}, {9}, 10},
      {"store above the file", R"([{"id":1},{"id":7},{"id":3}])", {20}, {}, 21},
      {"file reserves numbers above the store", R"([{"id":41}])", {3}, {}, 42},
      {"file and store agree", R"([{"id":4}])", {4}, {}, 5},
  };
  // The group is written as it looks after normalising, since addUserInMemory is called directly.
  // It matches CLIENT_GROUP, so the role does not stand in the way of numbering.
  UserOAuth2 who{.ID = "ext",
                 .Login = "l",
                 .DisplayName = "",
                 .Groups = {"USERS"},
                 .IsAdmin = false,
                 .Name = "",
                 .Surname = ""};
  for (const auto& c : cases) {
    std::filesystem::remove(UsersFile);
    // The whole database goes, not just its rows: the memory of used numbers lives in it and would
    // carry over into the next case.
    std::filesystem::remove(dir / "users.db");
    if (c.file) WriteUsersFile(*c.file);
    auto dh = NewDataHandler();
    for (auto id : c.stored) {
      User local;
      local.ID = id;
      local.Login = "local-" + std::to_string(id);
      ASSERT_TRUE(dh.createUser(local)) << c.name;
    }
    for (auto id : c.removed) ASSERT_TRUE(dh.removeUser(id)) << c.name;
    const auto before = dh.getUsers().size();
    auto u = dh.addUserInMemory(who);
    if (c.wantID == 0) {
      ASSERT_FALSE(u.has_value()) << c.name;
      EXPECT_EQ(u.error(), "Error on loading user") << c.name;
      // The failure must come before anything is written, so the row count stays as it was.
      EXPECT_EQ(dh.getUsers().size(), before) << c.name;
    } else {
      ASSERT_TRUE(u.has_value()) << c.name << ": " << u.error();
      EXPECT_EQ(u->ID, c.wantID) << c.name;
      EXPECT_EQ(dh.getUsers().size(), before + 1) << c.name;
      EXPECT_EQ(dh.getUser(c.wantID).IDOAuth, "ext") << c.name;
      // The number is used up.
      EXPECT_EQ(dh.nextUserID(), c.wantID + 1) << c.name;
    }
  }
}

// nextUserID only looks: asking for it reserves nothing, and the number moves on when a user is
// created. Removing user 30 does not give 30 back, so the next is 31, and a user created with ID 0
// receives that same 31 from the store.
TEST_F(OAuth2LoginTest, NextUserIDOfAStore) {
  auto dh = NewDataHandler();
  EXPECT_EQ(dh.nextUserID(), 1);
  User u;
  u.Login = "a";
  ASSERT_TRUE(dh.createUser(u));  // numbered by the store: 1
  EXPECT_EQ(dh.nextUserID(), 2);
  u.ID = 30;
  ASSERT_TRUE(dh.createUser(u));
  ASSERT_TRUE(dh.removeUser(30));
  EXPECT_EQ(dh.nextUserID(), 31);
  u.ID = 0;
  ASSERT_TRUE(dh.createUser(u));  // the store's own numbering agrees
  EXPECT_EQ(dh.getUsers().back().ID, 31);
  // A table made without AUTOINCREMENT is numbered from its largest row.
  std::filesystem::remove(dir / "users.db");
  {
    // Opened in a scope of its own, so this handle is gone before the data handler opens the same
    // file.
    auto raw = platform::sqlite::Database::Open(UsersDbPath);
    ASSERT_TRUE(raw);
    ASSERT_TRUE((*raw)->Exec("CREATE TABLE \"users\" (\"id\" integer primary key, \"login\" varchar(255))"));
    ASSERT_TRUE((*raw)->Exec("INSERT INTO \"users\" (\"id\", \"login\") VALUES (6, 'old')"));
  }
  // The single row has id 6, and with no AUTOINCREMENT there is no record of used numbers for this
  // table, so 6 + 1 is expected.
  EXPECT_EQ(NewDataHandler().nextUserID(), 7);
}

TEST_F(OAuth2LoginTest, NewIdentitiesInARow) {
  Manager m = NewManager();
  struct Step {
    std::string info;
    std::int64_t wantID;
  };
  // The fourth step repeats the first identity and gets 1 again without using up a number, which
  // is why the fifth step gets 4 and not 5.
  const std::vector<Step> steps = {{adminInfo, 1},
                                   {userInfo, 2},
                                   {R"({"id":"third","memberOf":["USERS"]})", 3},
                                   {adminInfo, 1},  // returning
                                   {R"({"id":"fourth","memberOf":["ADMINS"]})", 4}};
  for (const auto& step : steps) {
    SetAnswers(tokenAnswer, {200, "application/json", step.info});
    auto w = SignIn(m);
    EXPECT_EQ(w.Code, 302) << step.info << ": " << w.Body;
    auto td = SignedInAs(w);
    ASSERT_TRUE(td.has_value()) << step.info;
    EXPECT_EQ(td->ID, step.wantID) << step.info;
  }
  // Five sign-ins, four rows: the returning identity added none.
  EXPECT_EQ(NewDataHandler().getUsers().size(), 4u);
}

// The provider's id for this user is "1" and the local user's number is 1 as well. The two must
// not be confused: the sign-in creates user 2 and leaves the local record alone.
TEST_F(OAuth2LoginTest, FirstSignInAfterALocalUser) {
  User local;
  local.ID = 1;
  local.Login = "local";
  local.Role = "CLIENT";
  ASSERT_TRUE(NewDataHandler().createUser(local));
  auto w = SignIn(NewManager());
  EXPECT_EQ(w.Code, 302) << w.Body;
  auto td = SignedInAs(w);
  ASSERT_TRUE(td.has_value());
  EXPECT_EQ(td->ID, 2);
  EXPECT_EQ(td->Login, "ADMIN");
  const auto stored = NewDataHandler().getUsers();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0].Login, "local");
  EXPECT_EQ(stored[1].IDOAuth, "1");
}

// Which of the two concurrent sign-ins a statement log entry comes from.
thread_local std::string signInRole;

TEST_F(OAuth2LoginTest, ConcurrentFirstSignIns) {
  // The statement log runs on the thread of the statement just done, so it
  // can hold a sign-in at a chosen point without any timing.
  enum class Hold {
    // Both have their number before either stores: the same number twice.
    bothNumbered,
    // The second has looked for the identity before the first stored it,
    // and takes its number after.
    secondLooksFirst,
  };
  struct Case {
    std::string name;
    std::string firstID, secondID;
    Hold hold;
    std::int64_t wantFirst, wantSecond;  // 0: either way round
    std::size_t wantRows;
  };
  const std::vector<Case> cases = {
      {"two identities, same number", "alice", "bob", Hold::bothNumbered, 0, 0, 2},
      {"two identities, second numbered late", "alice", "bob", Hold::secondLooksFirst, 1, 2, 2},
      {"one identity, same number", "carol", "carol", Hold::bothNumbered, 1, 1, 1},
      {"one identity, second numbered late", "carol", "carol", Hold::secondLooksFirst, 1, 1, 1},
  };
  // Starts from an empty store with the users file still "[]", so the first number handed out is 1
  // in each case.
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "users.db");
    // Counts both sign-ins: neither goes on from reading its number until the other has read one
    // too, so both hold the number 1.
    std::latch numbered(2);
    std::latch secondLooked(1);
    std::latch firstDone(1);
    std::mutex seenMu;
    std::vector<std::string> seen;
    platform::sqlite::SetLogSink([&](std::string_view e) {
      {
        std::lock_guard lock(seenMu);
        seen.emplace_back(e);
      }
      thread_local const void* heldIn = nullptr;  // one hold per sign-in and case
      // A sign-in that lost the collision may read its number again. Without this return it would
      // arrive at the latch a second time and take the count below zero. The address of the case
      // serves as the mark, so a hold in one case does not count for another.
      if (heldIn == &c) return;
      if (c.hold == Hold::bothNumbered && e.find("sqlite_sequence") != std::string_view::npos) {
        heldIn = &c;
        numbered.arrive_and_wait();
      }
      if (c.hold != Hold::secondLooksFirst) return;
      // The first stops before storing until the second has looked; the
      // second then waits for the first to finish.
      if (signInRole == "first" && e.find("sqlite_sequence") != std::string_view::npos) {
        heldIn = &c;
        secondLooked.wait();
      }
      if (signInRole == "second" && e.find("FROM \"users\" ORDER BY") != std::string_view::npos) {
        heldIn = &c;
        secondLooked.count_down();
        // The second goes on only after the first has stored its user. Its number is then 2 for
        // another identity; for the same identity it must end up with the first one's record.
        firstDone.wait();
      }
    });
    // Each thread writes its own element, and they are read after both threads have been joined,
    // so no lock is needed.
    std::expected<User, std::string> results[2];
    auto run = [&](int i, std::string role, std::string id) {
      signInRole = std::move(role);
      UserOAuth2 who;
      who.ID = std::move(id);
      who.Groups = {"USERS"};
      results[i] = NewDataHandler().getUserInMemory(who);
      // Counted down whether the sign-in succeeded or returned an error, so the second is not left
      // waiting for a first that failed.
      if (i == 0) firstDone.count_down();
    };
    {
      // The jthreads join at the end of this scope, before the sink is taken away and the results
      // are read.
      std::jthread a(run, 0, "first", c.firstID);
      std::jthread b(run, 1, "second", c.secondID);
    }
    // The sink refers to the latches and the list of this case, so it has to go before they do,
    // and before the queries below would add to the list.
    platform::sqlite::SetLogSink(nullptr);

    ASSERT_TRUE(results[0].has_value()) << c.name << ": " << results[0].error();
    ASSERT_TRUE(results[1].has_value()) << c.name << ": " << results[1].error();
    EXPECT_EQ(results[0]->IDOAuth, c.firstID) << c.name;
    EXPECT_EQ(results[1]->IDOAuth, c.secondID) << c.name;
    if (c.wantFirst != 0) {
      EXPECT_EQ(results[0]->ID, c.wantFirst) << c.name;
      EXPECT_EQ(results[1]->ID, c.wantSecond) << c.name;
    } else {
      // Who wins the same number is up to the scheduler; each gets one.
      EXPECT_EQ((std::set<std::int64_t>{results[0]->ID, results[1]->ID}), (std::set<std::int64_t>{1, 2}))
          << c.name;
    }
    EXPECT_EQ(NewDataHandler().getUsers().size(), c.wantRows) << c.name;
    // What each sign-in returned must match the stored row, so that neither was told a number that
    // ended up with the other identity.
    for (const auto& r : results) EXPECT_EQ(NewDataHandler().getUser(r->ID).IDOAuth, r->IDOAuth) << c.name;
    // The forced collision did happen.
    bool collided = false;
    for (const auto& e : seen) collided |= e.find("UNIQUE constraint failed: users.id") != std::string::npos;
    // Shows that the holds worked: with both numbered 1, one insert must fail on users.id. In the
    // late case the second takes a free number, so this message must not appear.
    EXPECT_EQ(collided, c.hold == Hold::bothNumbered) << c.name;
  }
}

// The groups are gone through in order and the last one that names an app group decides: ADMINS
// then USERS gives CLIENT, the reverse gives ADMIN. When both variables name the same group, ADMIN
// wins. An empty group matches neither an unset nor an empty variable.
TEST_F(OAuth2LoginTest, RoleFromGroups) {
  struct Case {
    std::string name;
    std::vector<std::string> groups;  // already normalised
    std::optional<std::string> adminGroup;
    std::optional<std::string> clientGroup;
    std::string wantRole;  // empty: not in an app group
  };
  const std::vector<Case> cases = {
      {"admin group", {"ADMINS", "OTHER_GROUP"}, "ADMINS", "USERS", "ADMIN"},
      {"client group", {"USERS", "OTHER_GROUP"}, "ADMINS", "USERS", "CLIENT"},
      {"last app group wins: client", {"ADMINS", "USERS"}, "ADMINS", "USERS", "CLIENT"},
      {"last app group wins: admin", {"USERS", "OTHER", "ADMINS"}, "ADMINS", "USERS", "ADMIN"},
      {"other group only", {"OTHER_GROUP"}, "ADMINS", "USERS", ""},
      {"no groups", {}, "ADMINS", "USERS", ""},
      {"empty group with unset variables", {""}, std::nullopt, std::nullopt, ""},
      {"empty group with empty variables", {"", ""}, "", "", ""},
      {"case matters", {"admins"}, "ADMINS", "USERS", ""},
      {"same name for both: admin first", {"ALL"}, "ALL", "ALL", "ADMIN"},
  };
  int n = 0;
  for (const auto& c : cases) {
    env.Set("ADMIN_GROUP", c.adminGroup);
    env.Set("CLIENT_GROUP", c.clientGroup);
    UserOAuth2 who;
    // A fresh id for each case, as a known identity would come back with its stored role instead
    // of one worked out from the groups.
    who.ID = "id-" + std::to_string(++n);
    who.Groups = c.groups;
    auto u = NewDataHandler().addUserInMemory(who);
    // Puts the case number into the file, so the next new user is numbered from n + 1 at least,
    // even if this case stored nobody.
    WriteUsersFile(R"([{"id":)" + std::to_string(n) + "}]");
    if (c.wantRole.empty()) {
      ASSERT_FALSE(u.has_value()) << c.name;
      EXPECT_EQ(u.error(), "user not in an app group") << c.name;
    } else {
      ASSERT_TRUE(u.has_value()) << c.name << ": " << u.error();
      EXPECT_EQ(u->Role, c.wantRole) << c.name;
    }
  }
}

// A leading "CN=" is dropped and the text ends at the first comma, so
// "CN=ADMINS,OU=Groups,DC=example" becomes "ADMINS". The prefix counts only at the start and in
// upper case: "OU=X,CN=Y" gives "OU=X", and "cn=USERS" stays as it is.
TEST(NormalizeGroup, CutsDistinguishedNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"CN=ADMINS,OU=Groups,DC=example", "ADMINS"},
      {"CN=OTHER_GROUP", "OTHER_GROUP"},
      {"USERS", "USERS"},
      {"cn=USERS", "cn=USERS"},
      {"OU=X,CN=Y", "OU=X"},
      {",CN=Y", ""},
      {"CN=", ""},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeGroup(in), want) << in;
}

TEST_F(OAuth2LoginTest, GroupsAreNormalisedBeforeTheRole) {
  // The two entries become USERS and ADMINS, and the last one decides. Compared as sent, neither
  // would match and the sign-in would end with 400.
  SetAnswers(tokenAnswer,
             {200, "application/json", R"({"id":"77","memberOf":["CN=USERS,OU=Groups","CN=ADMINS,OU=x"]})"});
  auto td = SignedInAs(SignIn(NewManager()));
  ASSERT_TRUE(td.has_value());
  EXPECT_EQ(td->Role, "ADMIN");
}

TEST_F(OAuth2LoginTest, Logout) {
  struct Case {
    std::string name;
    std::optional<std::string> logoutURL;
    std::string wantLocation;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, "/"},
      {"empty", "", "/"},
      {"provider", "http://localhost:8090/logout", "http://localhost:8090/logout"},
  };
  Manager m = NewManager();
  for (const auto& c : cases) {
    // Set after the Manager was built and yet expected to take effect, so the logout address has
    // to be read at each logout, not in NewManager.
    env.Set("LOGOUT_URL", c.logoutURL);
    http::ResponseRecorder w;
    auto r = http::NewRequest("GET", "/Logout");
    m.HandleLogout(w, r);
    EXPECT_EQ(w.Code, 307) << c.name;
    EXPECT_EQ(w.SentHeader.Get("Location"), c.wantLocation) << c.name;
    EXPECT_EQ(w.SentHeader.Values("Set-Cookie"),
              std::vector<std::string>{"auth_token=; Domain=app.example; Max-Age=0"})
        << c.name;
  }
  // A host name that is no cookie domain leaves the attribute out.
  env.Set("HOSTNAME", "localhost:8443");
  http::ResponseRecorder w;
  auto r = http::NewRequest("POST", "/Logout");
  // A new Manager is needed here because the host name, unlike the logout address, is taken from
  // the environment when it is built.
  NewManager().HandleLogout(w, r);
  EXPECT_EQ(w.SentHeader.Get("Set-Cookie"), "auth_token=; Max-Age=0");
}

TEST_F(OAuth2LoginTest, SealingFailureKeepsThe500) {
  // The key turns unusable while the provider is being asked, so the state
  // still opens but the sign-in cookie cannot be sealed.
  onUserInfo = [] { tokens::Manager.key = std::string(5, 'k'); };
  auto w = SignIn(NewManager());
  EXPECT_EQ(w.Code, 500);
  EXPECT_FALSE(w.SentHeader.Has("Location"));
  EXPECT_EQ(SetCookieFor(w, "auth_token"), "");
  // The body must not hold the link of a redirect either: once the 500 is written, no redirect may
  // follow it.
  EXPECT_EQ(w.Body.find("<a href"), std::string::npos) << w.Body;
  // The user was stored and the sign-in logged all the same.
  EXPECT_EQ(NewDataHandler().getUsers().size(), 1u);
  EXPECT_EQ(LogLines().size(), 1u);
}

}  // namespace
}  // namespace tessera::auth::testing
