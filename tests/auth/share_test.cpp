/*
 * Issues share tokens through the real handler and opens them again at chosen moments. The reply
 * body of GetShareToken is the token itself, so a test passes it from share straight to openAt,
 * which sets the global tokens::now for one check. Because that clock is shared by the whole
 * process, these checks must not overlap with other token work.
 */
#include "auth/share.hpp"

#include "auth/guard_fixture.hpp"

namespace tessera::auth {
namespace {

namespace http = platform::http;
using GuardTest = testing::GuardFixture;

// Share tokens are checked with the token clock moved around the expiry.
class ShareTest : public GuardTest {
 protected:
  // Seals a fixed caller into a bearer token and lets the middleware put that user into the
  // request context before GetShareToken runs. The answer is returned whatever its code, so
  // callers check the code before they use the body as a token.
  http::ResponseRecorder share(const std::string& body, std::string method = "POST") {
    TokenData caller;
    caller.ID = 4;
    caller.Login = "ann";
    caller.Role = "CLIENT";
    caller.XSRFToken = "xs";
    auto h = ValidateAuthMiddleware(GetShareToken, {"*"}, false);
    auto r = withBearer(std::move(method), "/Share", seal(caller));
    r.Body = std::make_shared<http::StringBody>(body);
    http::ResponseRecorder w;
    h(w, r);
    return w;
  }
  std::expected<TokenData, std::string> openAt(const std::string& token,
                                               std::chrono::system_clock::time_point at) {
    tokens::now = [at] { return at; };
    TokenData td;
    auto ok = tokens::Manager.unstoreData(token, td);
    // The system clock goes back before either return; otherwise later token checks would run at
    // the fixed time.
    tokens::now = [] { return std::chrono::system_clock::now(); };
    if (!ok) return std::unexpected(ok.error());
    return td;
  }
};

TEST_F(ShareTest, Refusals) {
  struct Case {
    std::string name, method, body;
    int code;
    // An empty text means that the reply body is not compared, only the code.
    std::string want;
  };
  // The out-of-range lifespan is the largest signed 64-bit number: it still fits as an integer,
  // but that many days times 86400 seconds would not.
  const std::vector<Case> cases = {
      {"GET", "GET", "", 405, "method not allowed\n"},
      {"no url", "POST", R"({"sharedfor":"bob"})", 400, "url cannot be empty\n"},
      {"empty body", "POST", "", 400, "EOF\n"},
      {"lifespan as text", "POST", R"({"url":"h/x","lifespan":"1"})", 400, ""},
      {"lifespan with a fraction", "POST", R"({"url":"h/x","lifespan":1.5})", 400, ""},
      {"expiry beyond range", "POST", R"({"url":"h/x","lifespan":9223372036854775807})", 400,
       "lifespan is out of range\n"},
  };
  for (const auto& c : cases) {
    auto w = share(c.body, c.method);
    EXPECT_EQ(w.Code, c.code) << c.name;
    if (!c.want.empty()) {
      EXPECT_EQ(w.Body, c.want) << c.name;
    }
  }
  // Called without the middleware, the handler finds no user in the context and refuses.
  http::ResponseRecorder bare;
  auto r = http::NewRequest("POST", "/Share", R"({"url":"x"})");
  GetShareToken(bare, r);
  EXPECT_EQ(bare.Code, 400);
  EXPECT_EQ(bare.Body, "user could not be got from context\n");
}

TEST_F(ShareTest, PayloadAndLifespan) {
  using std::chrono::floor;
  using std::chrono::seconds;
  // The token is issued somewhere between these two readings, so its expiry lies between before +
  // 7 days and after + 7 days. If both read second 100, the token must open at 604900 and fail at
  // 604901.
  const auto before = floor<seconds>(std::chrono::system_clock::now());
  auto w = share(R"({"sharedfor":"bob","url":"h/x","lifespan":7,"readonly":true})");
  const auto after = floor<seconds>(std::chrono::system_clock::now());
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8");  // sniffed, not set
  auto td = openAt(w.Body, before);
  ASSERT_TRUE(td) << td.error();
  EXPECT_EQ(td->Login, "ann_share_for_bob");
  EXPECT_EQ(td->URL, "h/x");
  EXPECT_TRUE(td->ReadOnly);
  EXPECT_EQ(td->SharingUserLogin, "bob");
  EXPECT_EQ(td->ID, 4);
  EXPECT_EQ(td->Role, "CLIENT");
  EXPECT_EQ(td->XSRFToken, "xs");
  // Seven days to the second: still good in the last second, expired after it.
  EXPECT_TRUE(openAt(w.Body, before + std::chrono::days(7)));
  auto late = openAt(w.Body, after + std::chrono::days(7) + seconds(1));
  ASSERT_FALSE(late);
  // The exact text tells expiry apart from a token that could not be opened for another reason.
  EXPECT_EQ(late.error(), "token expired");

  // Only a url: lifespan 0 opens within the current second only.
  const auto now = floor<seconds>(std::chrono::system_clock::now());
  auto zero = share(R"({"url":"h/x"})");
  ASSERT_EQ(zero.Code, 200);
  auto z = openAt(zero.Body, now);
  ASSERT_TRUE(z) << z.error();
  EXPECT_EQ(z->Login, "ann_share_for_");
  EXPECT_FALSE(z->ReadOnly);
  // An empty sharing login is left out of the JSON altogether, not written as an empty text.
  EXPECT_EQ(platform::json::Marshal(*z).find("sharinguserlogin"), std::string::npos);
  EXPECT_FALSE(openAt(zero.Body, now + seconds(2)));

  // A negative lifespan is not refused: the answer is 200, with a token that has already expired.
  auto negative = share(R"({"url":"h/x","lifespan":-1})");
  ASSERT_EQ(negative.Code, 200);
  EXPECT_EQ(openAt(negative.Body, std::chrono::system_clock::now()).error(), "token expired");
}

}  // namespace
}  // namespace tessera::auth
