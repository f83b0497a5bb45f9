// Local sign-in with login and password against the real server over TLS.

#include <gtest/gtest.h>

#include <thread>

#include "e2e/users_fixture.hpp"

namespace tessera::e2e {
namespace {

using users::call;

// A seeded server over the test's store, kept for the tests that follow over
// the same store. One at a time: debug servers need the mocks' fixed ports.
class LoginTest : public ::testing::TestWithParam<users::Store> {
 protected:
  // The server is replaced only when the store parameter differs from that of the running one.
  // Tests may therefore meet rows and log lines left by earlier tests.
  void SetUp() override {
    if (!seeded || seeded->store != GetParam()) {
      // The old server must be gone before the new one starts. A plain assignment would start the
      // new one first, while the old one still holds the fixed ports.
      seeded.reset();
      seeded = users::startSeededServer({}, GetParam());
      // User fromoauth has an empty hash and so no local password. User nameless shares the
      // administrator's hash, so AdminPassword signs it in, and both its names are empty.
      seeded->Sql(
          "INSERT INTO users (id, id_o_auth, login, display_name, role, is_admin, name, surname, "
          "password_hash, password) VALUES (3, 'oa-3', 'fromoauth', 'F', 'CLIENT', false, '', '', '', ''), "
          "(4, '', 'nameless', '', 'CLIENT', false, '', '', '" +
          users::AdminHash + "', '');");
    }
    server = seeded.get();
  }
  static void TearDownTestSuite() { seeded.reset(); }
  static int port() { return server->port; }
  // Log lines written since the given offset of standard output.
  static std::vector<std::string> linesSince(std::size_t offset) {
    // The offset is the output size taken before a request, which hides the lines of earlier
    // tests. It stays within the text because output only grows while the same server runs.
    return Lines(server->process.Stdout().substr(offset));
  }
  // Output arrives asynchronously, so the tail is read again up to 50 times, 20 ms apart, which is
  // about one second. The result is false only after the last try.
  static bool hasLine(std::size_t offset, const std::string& suffix) {
    for (int i = 0; i < 50; ++i) {
      for (const auto& l : linesSince(offset)) {
        if (l.ends_with(suffix)) return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  static inline std::unique_ptr<users::StoreServer> seeded;
  static inline users::StoreServer* server = nullptr;
};

TEST_P(LoginTest, Refusals) {
  struct Case {
    std::string name, method, body;
    long status;
    std::string want;
  };
  // The wanted text leaves out the newline that the check adds. All credential failures share one
  // answer, so a client cannot tell an unknown login from a wrong password or from an account
  // without one.
  const std::vector<Case> cases = {
      {"GET", "GET", "", 405, "method not allowed"},
      {"post in lower case", "post", R"({"login":"admin","password":"admin-pass"})", 405,
       "method not allowed"},
      {"empty body", "POST", "", 400, "EOF"},
      {"wrong password", "POST", R"({"login":"admin","password":"nope"})", 403, "user not found"},
      {"password in other case", "POST", R"({"login":"admin","password":"ADMIN-PASS"})", 403,
       "user not found"},
      {"login in other case", "POST", R"({"login":"Admin","password":"admin-pass"})", 403, "user not found"},
      {"no local password", "POST", R"({"login":"fromoauth","password":""})", 403, "user not found"},
      {"no local password, no password member", "POST", R"({"login":"fromoauth"})", 403, "user not found"},
  };
  for (const auto& c : cases) {
    for (Proto proto : {Proto::Http1, Proto::Http2}) {
      // An empty string stands for a request with no body at all, as in the GET and "empty body"
      // cases.
      auto r = call(port(), c.method, "/Login", nullptr,
                    c.body.empty() ? std::nullopt : std::optional(c.body), proto);
      EXPECT_EQ(r.status, c.status) << c.name << " " << ProtoName(proto);
      EXPECT_EQ(r.body, c.want + "\n") << c.name << " " << ProtoName(proto);
      EXPECT_FALSE(r.Has("Set-Cookie")) << c.name;
    }
  }
  // A response to HEAD carries no body, so only the status can be compared.
  auto head = call(port(), "HEAD", "/Login");
  EXPECT_EQ(head.status, 405);

  // Type errors of the body are refused here, with the reader's text.
  for (const std::string body :
       {R"({"id":"1","login":"admin","password":"admin-pass"})", R"({"login":5})", "[]", R"({"login":)"}) {
    // The first body has the right credentials and fails only because id is a string. The others
    // have a numeric login, an array instead of an object, and a text that breaks off.
    auto r = call(port(), "POST", "/Login", nullptr, body);
    EXPECT_EQ(r.status, 400) << body;
    EXPECT_FALSE(r.body.empty()) << body;
    // This answer would mean that the body was accepted and the login looked up.
    EXPECT_NE(r.body, "user not found\n") << body;
  }
}

TEST_P(LoginTest, FailureLine) {
  const std::size_t offset = server->process.Stdout().size();
  auto r = call(port(), "POST", "/Login", nullptr, R"({"login":"Admin","password":"admin-pass"})");
  ASSERT_EQ(r.status, 403);
  // The line shows the login as it was sent, "Admin", not the stored "admin". The client's port
  // differs on each connection and is matched by \d+.
  const std::regex line(
      R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} \| Admin \| Login failure \| 127\.0\.0\.1:\d+ \| localhost$)");
  bool found = false;
  for (int i = 0; i < 50 && !found; ++i) {
    for (const auto& l : linesSince(offset)) found = found || std::regex_match(l, line);
    if (!found) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(found) << server->process.Stdout().substr(offset);
}

TEST_P(LoginTest, SuccessSetsTheCookieAndLogs) {
  const std::size_t offset = server->process.Stdout().size();
  // Members other than login and password change nothing.
  auto r =
      call(port(), "POST", "/Login", nullptr,
           R"({"login":"admin","password":"admin-pass","role":"CLIENT","isAdmin":true,"name":"X","id":99})",
           Proto::Http2);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "");
  const std::string cookie = SetCookie(r, "auth_token");
  ASSERT_FALSE(cookie.empty());
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;  // debug mode
  // This is the wait for the log line; the loop below reads the output just once and relies on it.
  EXPECT_TRUE(hasLine(offset, "| localhost"));
  bool located = false;
  for (const auto& l : linesSince(offset)) {
    // The names in brackets come from the stored user. The "X" sent in the body must not show up
    // here.
    located =
        located ||
        std::regex_search(
            l, std::regex(R"(\| admin \(Ann Smith\) \| Login success \| 127\.0\.0\.1:\d+ \| localhost$)"));
  }
  EXPECT_TRUE(located) << server->process.Stdout().substr(offset);

  // The session is put together from this very response instead of by signIn, so the requests
  // below test the cookie just received.
  users::Session s{"auth_token=" + CookieValue(cookie), CookieValue(cookie), ""};
  auto who = call(port(), "GET", "/api/common/WhoAmI", &s);
  ASSERT_EQ(who.status, 200);
  const std::string xsrf = users::jsonMember(who.body, "xsrftoken");
  // The token differs for each sign-in, so its length is checked here and its value is then placed
  // in the expected body.
  EXPECT_EQ(xsrf.size(), 24u);
  // Only number, login, role and XSRF token; no names, no hash, no admin
  // flag (ADMIN_ROLE is unset).
  EXPECT_EQ(who.body,
            R"({"id":1,"idOAuth":"","login":"admin","role":"ADMIN","xsrftoken":")" + xsrf + "\"}\n");

  // A second sign-in gets another XSRF token; the first cookie stays valid.
  auto second = users::signIn(port(), "admin", users::AdminPassword);
  EXPECT_NE(second.xsrf, xsrf);
  EXPECT_EQ(call(port(), "GET", "/api/common/WhoAmI", &s).status, 200);
}

TEST_P(LoginTest, EmptyNamesLeaveOneSpace) {
  const std::size_t offset = server->process.Stdout().size();
  users::signIn(port(), "nameless", users::AdminPassword);
  // Waits until the sign-in has been logged, so that the single pass below can find it.
  EXPECT_TRUE(hasLine(offset, "| localhost")) << server->process.Stdout().substr(offset);
  bool found = false;
  // The brackets hold name, space and surname; with both names empty only the space is left.
  for (const auto& l : linesSince(offset))
    found = found || l.find("| nameless ( ) | Login success | ") != std::string::npos;
  EXPECT_TRUE(found) << server->process.Stdout().substr(offset);
}

TEST_P(LoginTest, AUserAddedByTheAdministratorSignsIn) {
  auto admin = users::signIn(port(), "admin", users::AdminPassword);
  auto add = call(port(), "POST", "/api/admin/users/", &admin,
                  R"({"login":"eve","password":"eve-pw","role":"CLIENT"})");
  ASSERT_EQ(add.status, 200) << add.body;
  // Signing in with the plain password shows that the administration API stored a hash that the
  // login check accepts.
  auto eve = users::signIn(port(), "eve", "eve-pw");
  auto who = call(port(), "GET", "/api/common/WhoAmI", &eve);
  EXPECT_EQ(users::jsonMember(who.body, "role"), "CLIENT");
  EXPECT_EQ(users::jsonMember(who.body, "login"), "eve");
}

// Every test of the class runs once for each store, and StoreName makes the suffix that tells the
// runs apart.
INSTANTIATE_TEST_SUITE_P(Stores, LoginTest, users::BothStores, users::StoreName);

}  // namespace
}  // namespace tessera::e2e
