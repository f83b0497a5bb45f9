// The access guard, WhoAmI, the users administration API and share tokens,
// against the real server over TLS.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "e2e/users_fixture.hpp"

namespace tessera::e2e {
namespace {

using users::call;
using users::Session;

// Drives a running server through its HTTPS interface and compares statuses and bodies with exact
// expected text, over HTTP/1.1 and HTTP/2. The parameterized tests share one seeded server per
// store: SetUp provides it with an administrator's and a client's session, and the tests send
// requests with these, or with tokens derived from them. Users added by one test stay in the store
// for later tests on that server, so new logins must differ between tests and listings can't be
// compared whole. The last test starts a server of its own, because it needs a store that has not
// been opened yet. The helper here adds the newline that ends the server's plain-text refusals.
std::string plain(const std::string& msg) { return msg + "\n"; }

// A seeded server over the test's store, kept for the tests that follow over
// the same store. One at a time: debug servers need the mocks' fixed ports.
class UsersTest : public ::testing::TestWithParam<users::Store> {
 protected:
  // The sessions come from this very server, so the three are replaced and dropped as one value.
  struct Seeded {
    std::unique_ptr<users::StoreServer> server;
    Session admin, client;
  };
  // Runs before each test but starts a server just when there is none or the parameter names the
  // other store. A test therefore can't count on rows left by an earlier one: a change of store
  // brings a freshly seeded server.
  void SetUp() override {
    if (!seeded.server || seeded.server->store != GetParam()) {
      // Destroys the old server before the next one starts. Assigning the new server straight over
      // the old would construct it while the old process still held the mocks' ports.
      seeded = {};
      // Both seeded rows have is_admin false. ADMIN_ROLE is what makes the user with role ADMIN an
      // administrator here.
      seeded.server = users::startSeededServer({{"ADMIN_ROLE", "ADMIN"}}, GetParam());
      seeded.admin = users::signIn(seeded.server->port, "admin", users::AdminPassword);
      seeded.client = users::signIn(seeded.server->port, "client", users::AdminPassword);
    }
    // Plain pointers into the static state, set again for each test because a change of store
    // replaces the server object.
    server = seeded.server.get();
    admin = &seeded.admin;
    client = &seeded.client;
  }
  // Stops the server when the suite ends, which frees the mocks' ports for the debug server that
  // UsersStoreTest starts.
  static void TearDownTestSuite() { seeded = {}; }
  static int port() { return server->port; }

  // A user added through the API; its number.
  static std::int64_t addUser(const std::string& body) {
    auto r = call(port(), "POST", "/api/admin/users/", admin, body);
    EXPECT_EQ(r.status, 200) << body << " -> " << r.body;
    std::smatch m;
    // Takes the first unquoted number after "id" in the reply. Without one the result is 0, so
    // callers that need a real user check for a value above 0.
    if (std::regex_search(r.body, m, std::regex(R"("id":(\d+))"))) return std::stoll(m[1].str());
    return 0;
  }
  // The whole reply body is the token, usable as it stands in a Bearer header; in a query string
  // it goes through queryEscape first.
  static std::string shareToken(const Session& s, const std::string& body) {
    auto r = call(port(), "POST", "/api/common/Share", &s, body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.body;
  }
  static std::string bearer(const std::string& token) { return "Bearer " + token; }

  static inline Seeded seeded;
  static inline users::StoreServer* server = nullptr;
  static inline Session* admin = nullptr;
  static inline Session* client = nullptr;
};

TEST_P(UsersTest, GuardRefusals) {
  // The refusal page sends the browser to the login view at the host and port of the request's own
  // Host header. The default request carries the test port, and the cases that set Host themselves
  // spell out their own page.
  const std::string page =
      "<meta http-equiv=\"Refresh\" content=\"0; url=https://localhost:" + std::to_string(port()) +
      "/#login\"/>";
  // The cookie stays valid in this copy and the next, so a refusal can come only from the XSRF
  // value.
  Session noXsrf = *admin;
  noXsrf.xsrf.clear();
  Session wrongXsrf = *admin;
  // A prefix makes the value differ from the right one whatever that is.
  wrongXsrf.xsrf = "x" + admin->xsrf;
  // The percent sign is outside the base64 alphabet, so this token already fails at decoding. Its
  // XSRF value is empty too, yet the expected error is about the token: the token is read first.
  Session garbage{"auth_token=%%%", "", ""};
  // A null session sends neither cookie nor XSRF header. An empty contentType means that the
  // header is not compared.
  struct Case {
    std::string name, method, path;
    const Session* session;
    std::vector<std::pair<std::string, std::string>> headers;
    long status;
    std::string body;
    std::string contentType;
  };
  // The cases follow the order of the guard's checks: token present, token readable, XSRF value,
  // role. A missing token gives the HTML page, except on OPTIONS, where a browser gets an empty
  // 200 and a WebDAV client a Basic challenge. The same WebDAV agent on GET gets the page again,
  // so the challenge depends on method and agent together.
  const std::vector<Case> cases = {
      {"no token",
       "GET",
       "/api/admin/users/",
       nullptr,
       {},
       401,
       "error extracting token: could not extract token" + page,
       "text/html"},
      {"no token, host without port",
       "GET",
       "/api/admin/users/",
       nullptr,
       {{"Host", "localhost"}},
       401,
       "error extracting token: could not extract token<meta http-equiv=\"Refresh\" content=\"0; "
       "url=https://localhost/#login\"/>",
       "text/html"},
      {"host with port 443",
       "GET",
       "/api/admin/users/",
       nullptr,
       {{"Host", "localhost:443"}},
       401,
       "error extracting token: could not extract token<meta http-equiv=\"Refresh\" content=\"0; "
       "url=https://localhost:443/#login\"/>",
       "text/html"},
      {"token that is not base64",
       "GET",
       "/api/admin/users/",
       &garbage,
       {},
       401,
       "error extracting token: failed to unbase64 token" + page,
       "text/html"},
      {"OPTIONS without token, browser",
       "OPTIONS",
       "/api/admin/users/",
       nullptr,
       {{"User-Agent", "Mozilla/5.0"}},
       200,
       "",
       ""},
      {"OPTIONS without token, WebDAV",
       "OPTIONS",
       "/api/admin/users/",
       nullptr,
       {{"User-Agent", "Microsoft-WebDAV-MiniRedir/10.0"}},
       401,
       plain("webdav client authentication"),
       "text/plain; charset=utf-8"},
      {"OPTIONS without token, gvfs",
       "OPTIONS",
       "/api/common/Share",
       nullptr,
       {{"User-Agent", "gvfs/1.50"}},
       401,
       plain("webdav client authentication"),
       "text/plain; charset=utf-8"},
      {"GET without token, WebDAV",
       "GET",
       "/api/admin/users/",
       nullptr,
       {{"User-Agent", "Microsoft-WebDAV-MiniRedir/10.0"}},
       401,
       "error extracting token: could not extract token" + page,
       "text/html"},
      {"cookie without XSRF header",
       "GET",
       "/api/admin/users/",
       &noXsrf,
       {},
       401,
       plain("XSRF protection triggered"),
       "text/plain; charset=utf-8"},
      {"cookie with wrong XSRF header",
       "GET",
       "/api/admin/users/",
       &wrongXsrf,
       {},
       401,
       plain("XSRF protection triggered"),
       "text/plain; charset=utf-8"},
      {"XSRF checked on OPTIONS too",
       "OPTIONS",
       "/api/admin/users/",
       &noXsrf,
       {},
       401,
       plain("XSRF protection triggered"),
       "text/plain; charset=utf-8"},
      {"client on the admin routes",
       "GET",
       "/api/admin/users/",
       client,
       {},
       403,
       plain("no user role among CLIENT is in allowed roles ([ADMIN])"),
       "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    for (Proto proto : {Proto::Http1, Proto::Http2}) {
      auto r = call(port(), c.method, c.path, c.session, std::nullopt, proto, c.headers);
      const std::string name = c.name + " over " + ProtoName(proto);
      EXPECT_EQ(r.status, c.status) << name << ": " << r.body;
      EXPECT_EQ(r.body, c.body) << name;
      if (!c.contentType.empty()) {
        EXPECT_EQ(r.Header("Content-Type").value_or(""), c.contentType) << name;
      }
      // Picks the challenge cases by their expected body; a WebDAV client needs this header to
      // know that it should send credentials.
      if (c.body.starts_with("webdav")) {
        EXPECT_EQ(r.Header("WWW-Authenticate").value_or(""), "Basic realm=\"server\"") << name;
      }
    }
  }
}

TEST_P(UsersTest, GuardAdmits) {
  // A valid token on OPTIONS runs through every check and reaches the handler
  // (which refuses the method).
  auto opt = call(port(), "OPTIONS", "/api/admin/users/", admin);
  // A 400 from the handler, not a 401 or 403 from the guard, is the proof that the request was
  // admitted.
  EXPECT_EQ(opt.status, 400);
  EXPECT_EQ(opt.body, plain("method not allowed"));

  // Bearer and query tokens need no XSRF header.
  auto viaBearer = call(port(), "GET", "/api/admin/users/", nullptr, std::nullopt, Proto::Http2,
                        {{"Authorization", bearer(admin->token)}});
  EXPECT_EQ(viaBearer.status, 200) << viaBearer.body;
  // Base64 text may hold '+', '/' and '=', which have meanings of their own in a query. Escaping
  // turns '+' (0x2B) into "%2B", from the hex digits 2 and 11.
  auto viaQuery = call(port(), "GET", "/api/admin/users/?token=" + users::queryEscape(admin->token));
  EXPECT_EQ(viaQuery.status, 200) << viaQuery.body;
  // WhoAmI makes no XSRF check.
  auto who = call(port(), "GET", "/api/common/WhoAmI", nullptr, std::nullopt, Proto::Http1,
                  {{"Cookie", admin->cookie}});
  // The cookie was passed as a plain header with a null session, so call added no XSRF-TOKEN.
  EXPECT_EQ(who.status, 200);
}

TEST_P(UsersTest, WhoAmIShowsTheTokenData) {
  auto r = call(port(), "GET", "/api/common/WhoAmI", admin, std::nullopt, Proto::Http2);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Type").value_or(""), "text/plain; charset=utf-8");
  // ADMIN_ROLE=ADMIN marks the administrator; the stored names stay out.
  EXPECT_EQ(r.body, R"({"id":1,"idOAuth":"","login":"admin","role":"ADMIN","isAdmin":true,"xsrftoken":")" +
                        admin->xsrf + "\"}\n");
  auto c = call(port(), "GET", "/api/common/WhoAmI", client);
  // For a user who is no administrator, isAdmin is left out instead of being written as false.
  EXPECT_EQ(c.body, R"({"id":2,"idOAuth":"","login":"client","role":"CLIENT","xsrftoken":")" + client->xsrf +
                        "\"}\n");
}

TEST_P(UsersTest, ListingHasNoPasswords) {
  auto r = call(port(), "GET", "/api/admin/users/?ignored=1", admin);
  ASSERT_EQ(r.status, 200);
  // Compares just the start, since other tests may have added users behind the two seeded ones.
  // The client's entry shows that empty displayName, name and surname are omitted while an empty
  // idOAuth is written.
  EXPECT_TRUE(r.body.starts_with(
      R"([{"id":1,"idOAuth":"","login":"admin","displayName":"The Admin","role":"ADMIN","name":"Ann","surname":"Smith"},{"id":2,"idOAuth":"","login":"client","role":"CLIENT"})"))
      << r.body;
  EXPECT_TRUE(r.body.ends_with("]\n"));
  EXPECT_EQ(r.body.find("password"), std::string::npos);
  // Looks for the start of the seeded bcrypt hashes as well, so a hash listed under another field
  // name would also be noticed.
  EXPECT_EQ(r.body.find("$2a$"), std::string::npos);
}

TEST_P(UsersTest, AddRefusals) {
  // One byte over the 72 that bcrypt takes into account.
  const std::string long73(73, 'p');
  struct Case {
    std::string name, method, body;
    long status;
    std::string want;
  };
  // Some cases break two rules to fix the order of checks: a taken login without a password gets
  // the password error. The message for a taken id is expected word for word on PostgreSQL too,
  // although it is SQLite's wording.
  const std::vector<Case> cases = {
      {"PATCH", "PATCH", "{}", 400, "method not allowed"},
      {"empty body", "POST", "", 400, "EOF"},
      {"no password, login taken", "POST", R"({"login":"admin"})", 400, "passwords cannot be blank"},
      {"empty password", "POST", R"({"login":"nobody1","password":""})", 400, "passwords cannot be blank"},
      {"login taken", "POST", R"({"login":"admin","password":"x"})", 400, "login already exists"},
      {"password beyond 72 bytes", "POST", R"({"login":"nobody2","password":")" + long73 + "\"}", 400,
       "password is longer than 72 bytes"},
      {"explicit id already taken", "POST", R"({"id":1,"login":"nobody3","password":"x"})", 400,
       "UNIQUE constraint failed: users.id"},
  };
  for (const auto& c : cases) {
    auto r = call(port(), c.method, "/api/admin/users/", admin, c.body);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.body, plain(c.want)) << c.name;
  }
  auto malformed = call(port(), "POST", "/api/admin/users/", admin, R"({"login":)");
  EXPECT_EQ(malformed.status, 400);
  // Truncated JSON must give another error than an empty body; its exact text is left open.
  EXPECT_NE(malformed.body, plain("EOF"));
  // Refused additions must leave no row behind, whatever step refused them.
  auto list = call(port(), "GET", "/api/admin/users/", admin);
  for (const char* login : {"nobody1", "nobody2", "nobody3"})
    EXPECT_EQ(list.body.find(login), std::string::npos);
}

TEST_P(UsersTest, AddStoresAsSentAndTheUserCanSignIn) {
  auto r = call(port(), "POST", "/api/admin/users/", admin,
                R"({"login":"carl","password":"carl-pw","role":"CLIENT"})", Proto::Http2);
  ASSERT_EQ(r.status, 200) << r.body;
  std::smatch m;
  // Matches the entire body, so a password or hash in the reply would fail the test.
  ASSERT_TRUE(std::regex_match(r.body, m,
                               std::regex(R"(\{"id":(\d+),"idOAuth":"","login":"carl","role":"CLIENT"\}\n)")))
      << r.body;
  users::signIn(port(), "carl", "carl-pw");

  // Another letter case is another login.
  EXPECT_GT(addUser(R"({"login":"CARL","password":"x"})"), 0);

  // A text id is a type error that is passed over: a new number is given.
  const auto textID = addUser(R"({"id":"777","login":"texty","password":"x"})");
  EXPECT_NE(textID, 777);
  // A free explicit number is used.
  EXPECT_EQ(addUser(R"({"id":500,"login":"five hundred","password":"x"})"), 500);

  auto adminFlag = call(port(), "POST", "/api/admin/users/", admin,
                        R"({"login":"boss","password":"x","role":"ADMIN","isAdmin":true,"name":"B"})");
  // The closing brace right after the name shows that the unset surname is left out. On an
  // addition isAdmin is taken from the body.
  EXPECT_NE(adminFlag.body.find(R"("login":"boss","role":"ADMIN","isAdmin":true,"name":"B"})"),
            std::string::npos)
      << adminFlag.body;
}

TEST_P(UsersTest, ConcurrentAdditionsOfOneLogin) {
  // The login check and the insert share a transaction: exactly one wins.
  constexpr int clients = 6;
  std::atomic<int> ok = 0, refused = 0;
  std::vector<std::thread> threads;
  for (int i = 0; i < clients; ++i) {
    // i is captured by value because the loop goes on changing it while the threads run. Odd
    // numbers use HTTP/2 and even ones HTTP/1.1, three clients each.
    threads.emplace_back([&, i] {
      auto r = call(port(), "POST", "/api/admin/users/", admin, R"({"login":"twin","password":"x"})",
                    i % 2 ? Proto::Http2 : Proto::Http1);
      if (r.status == 200) {
        ++ok;
      } else if (r.body == plain("login already exists")) {
        ++refused;
      } else {
        // An outcome that is neither success nor the duplicate error, such as a lock error from
        // the store, is reported here with its text.
        ADD_FAILURE() << r.status << " " << r.body;
      }
    });
  }
  // The counters are final only after all joins; then 1 success and 5 refusals account for the 6
  // clients.
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(refused, clients - 1);
}

TEST_P(UsersTest, Update) {
  // Fills every optional field, so that the following update shows which ones survive when they
  // are not sent.
  const auto id = addUser(
      R"({"login":"dora","password":"dora-pw","role":"CLIENT","isAdmin":true,"displayName":"D","name":"Do","surname":"Ra","idOAuth":"oa"})");
  ASSERT_GT(id, 0);
  const std::string path = "/api/admin/users/" + std::to_string(id);

  auto r = call(port(), "PUT", path, admin, R"({"login":"dora2","isAdmin":false,"id":9999})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The update replaces the row and does not merge: role, idOAuth and the names were not sent and
  // come back empty. The id in the body (9999) is ignored in favour of the one in the path, and a
  // sent isAdmin of false leaves the stored true.
  EXPECT_EQ(r.body, R"({"id":)" + std::to_string(id) +
                        R"(,"idOAuth":"","login":"dora2","role":"","isAdmin":true})" + "\n");
  users::signIn(port(), "dora2", "dora-pw");  // password kept

  // Leading zeros name the same user; a new password replaces the old one.
  auto pw = call(port(), "PUT", "/api/admin/users/00" + std::to_string(id), admin,
                 R"({"login":"dora2","password":"new-pw"})", Proto::Http2);
  ASSERT_EQ(pw.status, 200) << pw.body;
  EXPECT_EQ(pw.body.find("password"), std::string::npos);
  users::signIn(port(), "dora2", "new-pw");
  auto old = call(port(), "POST", "/Login", nullptr, R"({"login":"dora2","password":"dora-pw"})");
  // The new password working is not enough; the old one must have stopped working.
  EXPECT_EQ(old.status, 403);

  // Keeping one's login passes even when another user shares it.
  ASSERT_GT(addUser(R"({"login":"dup","password":"x"})"), 0);
  // This user holds dup2 and asks for dup, which belongs to the user added just before, so it is a
  // change of login and is refused.
  const auto other = addUser(R"({"login":"dup2","password":"x"})");
  auto dup = call(port(), "PUT", "/api/admin/users/" + std::to_string(other), admin, R"({"login":"dup"})");
  EXPECT_EQ(dup.status, 400);
  EXPECT_EQ(dup.body, plain("login already exists"));
}

TEST_P(UsersTest, UpdateRefusals) {
  const std::string long73(73, 'p');
  struct Case {
    std::string name, path, body, want;
  };
  // The number is checked before the body: id 0 with an empty body gives the ID error, not EOF. It
  // is read from the last path element, so "/users/1/" has none. A number above
  // 9223372036854775807 counts as an unknown user, not as a malformed number.
  const std::vector<Case> cases = {
      {"zero", "/api/admin/users/0", "{}", "Please provide an ID"},
      {"not a number", "/api/admin/users/abc", "{}", "Please provide an ID"},
      {"no number", "/api/admin/users/", "{}", "Please provide an ID"},
      {"trailing slash", "/api/admin/users/1/", "{}", "Please provide an ID"},
      {"zero checked before the body", "/api/admin/users/0", "", "Please provide an ID"},
      {"number nobody has", "/api/admin/users/424242", R"({"login":"ghost"})", "id does not exist"},
      {"beyond the 64-bit range", "/api/admin/users/99999999999999999999", R"({"login":"ghost"})",
       "id does not exist"},
      {"empty body", "/api/admin/users/2", "", "EOF"},
      {"login taken", "/api/admin/users/2", R"({"login":"admin"})", "login already exists"},
      {"password beyond 72 bytes", "/api/admin/users/2", R"({"login":"client","password":")" + long73 + "\"}",
       "password is longer than 72 bytes"},
  };
  for (const auto& c : cases) {
    auto r = call(port(), "PUT", c.path, admin, c.body);
    EXPECT_EQ(r.status, 400) << c.name;
    EXPECT_EQ(r.body, plain(c.want)) << c.name;
  }
  auto list = call(port(), "GET", "/api/admin/users/", admin);
  EXPECT_EQ(list.body.find("ghost"), std::string::npos);
  // A successful update without a role would have cleared it, so the unchanged CLIENT entry shows
  // that the refused updates wrote nothing.
  EXPECT_NE(list.body.find(R"({"id":2,"idOAuth":"","login":"client","role":"CLIENT"})"), std::string::npos);
}

TEST_P(UsersTest, Delete) {
  const auto id = addUser(R"({"login":"gone","password":"x"})");
  const auto id2 = addUser(R"({"login":"gone2","password":"x"})");
  auto r = call(port(), "DELETE", "/api/admin/users/" + std::to_string(id), admin);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "");
  auto again =
      call(port(), "DELETE", "/api/admin/users/" + std::to_string(id), admin, std::nullopt, Proto::Http2);
  // Deleting twice is an error, not a silent success.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body, plain("id does not exist"));
  // Only the last element counts.
  auto last = call(port(), "DELETE", "/api/admin/users/x/" + std::to_string(id2), admin);
  EXPECT_EQ(last.status, 200);
  for (const std::string path : {"/api/admin/users/", "/api/admin/users/7/", "/api/admin/users/abc"}) {
    auto bad = call(port(), "DELETE", path, admin);
    EXPECT_EQ(bad.status, 400) << path;
    EXPECT_EQ(bad.body, plain("please provide an user index")) << path;
  }
  // A removed number is never given again.
  const auto next = addUser(R"({"login":"after","password":"x"})");
  // Both users are gone by now. If they had 3 and 4, a store that counts on from the highest
  // remaining number would give 3 again; the test demands at least 5.
  EXPECT_GT(next, id2);
}

TEST_P(UsersTest, ShareTokens) {
  auto get = call(port(), "GET", "/api/common/Share", admin);
  // This route answers a wrong method with 405, where the users routes answer 400 with the same
  // text.
  EXPECT_EQ(get.status, 405);
  EXPECT_EQ(get.body, plain("method not allowed"));
  struct Refusal {
    std::string body, want;
  };
  // An empty want leaves the message open. A lifespan sent as text is refused here, unlike a text
  // id when a user is added.
  for (const auto& c : std::vector<Refusal>{{R"({"sharedfor":"bob"})", "url cannot be empty"},
                                            {"", "EOF"},
                                            {R"({"url":"x","lifespan":"7"})", ""}}) {
    auto r = call(port(), "POST", "/api/common/Share", admin, c.body);
    EXPECT_EQ(r.status, 400) << c.body;
    if (!c.want.empty()) {
      EXPECT_EQ(r.body, plain(c.want)) << c.body;
    }
  }

  // A token for the users listing opens exactly that URL.
  const std::string token =
      shareToken(*admin, R"({"sharedfor":"bob","url":"localhost/users/","lifespan":1})");
  // The token goes into headers and URLs unchanged, where a trailing newline would break the
  // request.
  EXPECT_EQ(token.find('\n'), std::string::npos);
  auto open = call(port(), "GET", "/api/admin/users/?token=" + users::queryEscape(token) + "&x=1", nullptr,
                   std::nullopt, Proto::Http2);
  // The token's URL has no scheme, port or query, and the guard compares it after removing
  // "/api/admin": the request for "/api/admin/users/" counts as "localhost/users/", and the extra
  // x=1 does no harm.
  EXPECT_EQ(open.status, 200) << open.body;
  auto other = call(port(), "GET", "/api/admin/users/1", nullptr, std::nullopt, Proto::Http1,
                    {{"Authorization", bearer(token)}});
  // "localhost/users/1" merely begins with the token's URL, so the match is on the whole path, not
  // on a prefix.
  EXPECT_EQ(other.status, 401);
  EXPECT_EQ(other.body, plain("token restricted to url: localhost/users/"));
  // Not read-only: other methods pass the guard too.
  auto post = call(port(), "PATCH", "/api/admin/users/", nullptr, "{}", Proto::Http1,
                   {{"Authorization", bearer(token)}});
  // The handler's own message shows that the guard let PATCH through.
  EXPECT_EQ(post.body, plain("method not allowed"));

  // The path before prefix removal does not match.
  const std::string full = shareToken(*admin, R"({"url":"localhost/api/admin/users/","lifespan":1})");
  auto prefixed = call(port(), "GET", "/api/admin/users/?token=" + users::queryEscape(full));
  EXPECT_EQ(prefixed.status, 401);

  // Read-only tokens pass GET only.
  const std::string ro = shareToken(*admin, R"({"url":"localhost/users/","lifespan":1,"readonly":true})");
  // HEAD is refused although it changes nothing. Its reply carries no body, so just the status can
  // be checked for it.
  for (const std::string method : {"POST", "HEAD", "DELETE", "PUT"}) {
    auto r = call(port(), method, "/api/admin/users/", nullptr, std::nullopt, Proto::Http1,
                  {{"Authorization", bearer(ro)}});
    EXPECT_EQ(r.status, 403) << method;
    if (method != "HEAD") {
      EXPECT_EQ(r.body, plain("token is read only")) << method;
    }
  }
  EXPECT_EQ(call(port(), "GET", "/api/admin/users/?token=" + users::queryEscape(ro)).status, 200);

  // A negative lifespan gives a token that has already expired.
  const std::string expired = shareToken(*admin, R"({"url":"localhost/users/","lifespan":-1})");
  auto late = call(port(), "GET", "/api/admin/users/?token=" + users::queryEscape(expired));
  EXPECT_EQ(late.status, 401);
  // An expired token is treated like an unreadable one and gets the page that leads to the login.
  EXPECT_TRUE(late.body.starts_with("error extracting token: token expired<meta")) << late.body;

  // The share token carries the caller's role: a client's cannot open admin routes.
  const std::string fromClient = shareToken(*client, R"({"url":"localhost/users/","lifespan":1})");
  // The URL matches, so the refusal is a 403 for the role and not a 401 for the token.
  EXPECT_EQ(call(port(), "GET", "/api/admin/users/?token=" + users::queryEscape(fromClient)).status, 403);
}

TEST_P(UsersTest, ShareTokenFromAShareToken) {
  // The URL is that of the Share route after removal of "/api/common", so this token can be used
  // to create another one.
  const std::string first = shareToken(*admin, R"({"sharedfor":"bob","url":"localhost/Share","lifespan":1})");
  auto second = call(port(), "POST", "/api/common/Share?token=" + users::queryEscape(first), nullptr,
                     R"({"sharedfor":"carol","url":"localhost/api/common/WhoAmI","lifespan":1})");
  ASSERT_EQ(second.status, 200) << second.body;
  auto who = call(port(), "GET", "/api/common/WhoAmI", nullptr, std::nullopt, Proto::Http2,
                  {{"Authorization", bearer(second.body)}});
  ASSERT_EQ(who.status, 200) << who.body;
  // Each sharing appends "_share_for_" and the recipient to the login, so the chain stays readable
  // back to admin. sharinguserlogin holds the latest recipient alone, and the XSRF value is passed
  // on from the administrator's session.
  EXPECT_EQ(users::jsonMember(who.body, "login"), "admin_share_for_bob_share_for_carol");
  EXPECT_EQ(users::jsonMember(who.body, "sharinguserlogin"), "carol");
  EXPECT_EQ(users::jsonMember(who.body, "url"), "localhost/api/common/WhoAmI");
  EXPECT_EQ(users::jsonMember(who.body, "xsrftoken"), admin->xsrf);
}

// Runs every TEST_P above once per store and names the runs after it, as in
// Stores/UsersTest.Delete/SQLite.
INSTANTIATE_TEST_SUITE_P(Stores, UsersTest, users::BothStores, users::StoreName);

// Uses a bare DebugServer because startSeededServer would already open the store and create the
// file.
TEST(UsersStoreTest, AStoreThatCannotBeOpenedAbandonsTheRequest) {
  DebugServer server(std::map<std::string, std::string>{{"HOSTNAME", "localhost"}});
  // A directory where the database file should be cannot be opened.
  fs::create_directories(server.dir.Path() / "data" / "users.db");
  for (Proto proto : {Proto::Http1, Proto::Http2}) {
    auto r = call(server.port, "POST", "/Login", nullptr, R"({"login":"a","password":"b"})", proto);
    // libcurl reports a failed transfer: the server breaks off the exchange without a complete
    // response, so there is no status to compare.
    EXPECT_FALSE(r.error.empty()) << ProtoName(proto) << ": " << r.status << " " << r.body;
  }
  // The cause appears in the server's error output, not in anything the client receives.
  EXPECT_NE(server.process.Stderr().find("failed to connect database"), std::string::npos)
      << server.process.Stderr();
  // The server goes on.
  EXPECT_EQ(Get(server.port, "/api/common/WhoAmI").status, 401);
}

}  // namespace
}  // namespace tessera::e2e
