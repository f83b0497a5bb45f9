/*
 * Runs the request guard and its role check against tokens sealed with the fixture's fixed key.
 * Most tests seal a TokenData, send it as a bearer token through run, and check the status, the
 * body and the TokenData that reached the protected handler. The role check is also called
 * directly, without a request.
 */
#include "auth/guard_fixture.hpp"

namespace tessera::auth {
namespace {

namespace http = platform::http;
using namespace std::chrono_literals;
using GuardTest = testing::GuardFixture;

// A role must equal an allowed entry exactly, case included, or the list must hold "*" at any
// position. An empty role does not match an empty entry, and the error then shows two blanks where
// the role would stand.
TEST_F(GuardTest, CheckUserHasRole) {
  struct Case {
    std::string name, role;
    std::vector<std::string> allowed;
    std::string wantErr;  // empty: admitted
  };
  const std::vector<Case> cases = {
      {"exact", "ADMIN", {"ADMIN"}, ""},
      {"star", "", {"*"}, ""},
      {"star after others", "X", {"ADMIN", "*"}, ""},
      {"other case", "admin", {"ADMIN"}, "no user role among admin is in allowed roles ([ADMIN])"},
      {"empty role, empty allowed", "", {""}, "no user role among  is in allowed roles ([])"},
      {"empty list", "ADMIN", {}, "no user role among ADMIN is in allowed roles ([])"},
      {"two roles", "X", {"ADMIN", "CLIENT"}, "no user role among X is in allowed roles ([ADMIN CLIENT])"},
  };
  for (const auto& c : cases) {
    TokenData td;
    td.Role = c.role;
    auto r = checkUserHasRole(td, c.allowed);
    if (c.wantErr.empty()) {
      EXPECT_TRUE(r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.wantErr) << c.name;
    }
  }
}

TEST_F(GuardTest, UrlRestriction) {
  TokenData td;
  td.Login = "a";
  // Holds the host without a port and the path still escaped. Port and query of the request do not
  // count: files.example.org:1 with /docs/a%20b?x=1 is admitted, while another path or host name
  // gives 401.
  td.URL = "files.example.org/docs/a%20b";
  const std::string token = seal(td);
  struct Case {
    std::string name, target, host;
    int code;
  };
  const std::vector<Case> cases = {
      {"same host and path", "/docs/a%20b", "files.example.org:8443", 200},
      {"other port, query added", "/docs/a%20b?x=1", "files.example.org:1", 200},
      {"no port", "/docs/a%20b", "files.example.org", 200},
      {"other path", "/docs/other", "files.example.org:8443", 401},
      {"other host name", "/docs/a%20b", "other.example.org:8443", 401},
  };
  for (const auto& c : cases) {
    auto w = run(withBearer("GET", c.target, token, c.host));
    EXPECT_EQ(w.Code, c.code) << c.name;
    if (c.code == 401) {
      EXPECT_EQ(w.Body, "token restricted to url: files.example.org/docs/a%20b\n") << c.name;
    }
  }
}

TEST_F(GuardTest, AdminRoleMarksAdministrators) {
  TokenData client;
  client.Role = "CLIENT";
  TokenData flagged = client;
  // The flag sealed into the token has to survive an ADMIN_ROLE that does not match the role.
  flagged.IsAdmin = true;
  struct Case {
    std::string name;
    std::optional<std::string> adminRole;
    TokenData token;
    bool want;
  };
  const std::vector<Case> cases = {
      {"unset", std::nullopt, client, false},
      {"other role", "ADMIN", client, false},
      {"same role", "CLIENT", client, true},
      {"star", "*", client, true},
      {"token already says so", "ADMIN", flagged, true},
  };
  for (const auto& c : cases) {
    // Set or cleared for each case, so that no value is left over from the case before.
    if (c.adminRole) {
      setenv("ADMIN_ROLE", c.adminRole->c_str(), 1);
    } else {
      unsetenv("ADMIN_ROLE");
    }
    auto w = run(withBearer("GET", "/x", seal(c.token)));
    ASSERT_EQ(w.Code, 200) << c.name;
    ASSERT_TRUE(reached) << c.name;
    EXPECT_EQ(reached->IsAdmin, c.want) << c.name;
  }
}

TEST_F(GuardTest, ExpiredTokenGivesTheLoginPage) {
  TokenData td;
  td.Role = "ADMIN";
  // A life of -2s seals an expiry already past. The host is given with its port because the login
  // link in the body must repeat both.
  auto r = withBearer("GET", "/x", seal(td, -2s), "example.org:8443");
  auto w = run(r);
  EXPECT_EQ(w.Code, 401);
  EXPECT_EQ(w.Body,
            "error extracting token: token expired<meta http-equiv=\"Refresh\" content=\"0; "
            "url=https://example.org:8443/#login\"/>");
  EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/html");
  EXPECT_FALSE(reached);
}

// The method is compared exactly, so HEAD, OPTIONS and lower-case "get" are refused with 403 as
// POST is.
TEST_F(GuardTest, ReadOnlyAdmitsGetOnly) {
  TokenData td;
  td.ReadOnly = true;
  const std::string token = seal(td);
  for (const std::string method : {"GET", "HEAD", "POST", "OPTIONS", "get"}) {
    auto w = run(withBearer(method, "/x", token));
    EXPECT_EQ(w.Code, method == "GET" ? 200 : 403) << method;
    if (method != "GET") {
      EXPECT_EQ(w.Body, "token is read only\n") << method;
    }
  }
}

TEST_F(GuardTest, TheContextHoldsACopy) {
  TokenData td;
  td.Login = "ann";
  td.XSRFToken = "x";
  auto w = run(withBearer("GET", "/x", seal(td)));
  ASSERT_TRUE(reached);
  EXPECT_EQ(*reached, td);

  // Called without the guard in front, so no TokenData was put into the request's context and the
  // handler must answer 400.
  http::ResponseRecorder bare;
  auto r = http::NewRequest("GET", "/api/common/WhoAmI");
  WhoAmI()(bare, r);
  EXPECT_EQ(bare.Code, 400);
  EXPECT_EQ(bare.Body, "user could not be got from context\n");
}

}  // namespace
}  // namespace tessera::auth
