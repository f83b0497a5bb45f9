/*
 * Exercises the authorization code flow from the client's side: building the address the browser
 * is sent to, and trading the code for a token. The exchange tests run against a local provider
 * that answers through a callback and records what it was sent, so both the parsed token and the
 * exact requests can be compared. How a provider wants the client credentials, in the Basic header
 * or in the body, is remembered per token address outside Config. That memory is shared by the
 * tests, so it is reset around each exchange test and wherever a request count depends on it.
 */
#include "platform/oauth2/oauth2.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <atomic>
#include <boost/asio.hpp>
#include <thread>

#include "platform/oauth2/test_provider.hpp"

namespace tessera::platform::oauth2 {
namespace {

using testing::ProviderAnswer;
using testing::SeenRequest;
using testing::TestProvider;

// Base64 turns each started group of three bytes into four characters, so 7 bytes need 4 * ((7 +
// 2) / 3) = 12. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own
// terminator, and returns the length without it.
std::string b64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  out.resize(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                             reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())));
  return out;
}

// TokenURL stays empty because a provider's address is known only once it runs. Exchange tests
// must set it before they call Exchange.
Config baseConfig() {
  return Config{.ClientID = "client",
                .ClientSecret = "secret",
                .Endpoint = {.AuthURL = "https://idp.example/auth", .TokenURL = ""},
                .RedirectURL = "https://app.example/OAuth2Callback",
                .Scopes = {"login", "memberOf", "displayName", "email"}};
}

TEST(AuthCodeURL, BuildsSortedFormEncodedQuery) {
  struct Case {
    std::string name;
    std::string authURL;
    std::string clientID;
    std::string redirect;
    std::string state;
    std::string want;
  };
  // Scopes keep the order they have in Config and are joined by spaces, which form encoding writes
  // as "+".
  const std::string scope = "scope=login+memberOf+displayName+email";
  // An empty redirect or state drops out of the query, while an empty client id stays as
  // "client_id=". Names are sorted, and an address that already has a query is continued with "&"
  // instead of "?". In the form escaping case a space becomes "+", "é" becomes its two UTF-8 bytes
  // %C3%A9, and "~", "_", "." and "-" pass unchanged.
  const std::vector<Case> cases = {
      {"plain", "https://idp.example/auth", "client", "https://app.example/cb", "st",
       "https://idp.example/"
       "auth?client_id=client&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_type=code&" +
           scope + "&state=st"},
      {"existing query continues with &", "https://idp.example/auth?tenant=x", "client",
       "https://app.example/cb", "st",
       "https://idp.example/"
       "auth?tenant=x&client_id=client&redirect_uri=https%3A%2F%2Fapp.example%2Fcb&response_"
       "type=code&" +
           scope + "&state=st"},
      {"empty redirect left out", "https://idp.example/auth", "client", "", "st",
       "https://idp.example/auth?client_id=client&response_type=code&" + scope + "&state=st"},
      {"empty client id kept", "https://idp.example/auth", "", "", "st",
       "https://idp.example/auth?client_id=&response_type=code&" + scope + "&state=st"},
      {"empty state left out", "https://idp.example/auth", "client", "", "",
       "https://idp.example/auth?client_id=client&response_type=code&" + scope},
      {"form escaping", "https://idp.example/auth", "a b&c/é", "", "x=y+z~_.-",
       "https://idp.example/auth?client_id=a+b%26c%2F%C3%A9&response_type=code&" + scope +
           "&state=x%3Dy%2Bz~_.-"},
      {"state from the random source", "", "c", "", "AbC-_0123456789abcdef_w==",
       "?client_id=c&response_type=code&" + scope + "&state=AbC-_0123456789abcdef_w%3D%3D"},
  };
  for (const auto& c : cases) {
    // Starts from the full configuration each time, so the scopes are the same in all cases and
    // only the three overwritten members vary.
    Config cfg = baseConfig();
    cfg.Endpoint.AuthURL = c.authURL;
    cfg.ClientID = c.clientID;
    cfg.RedirectURL = c.redirect;
    EXPECT_EQ(cfg.AuthCodeURL(c.state), c.want) << c.name;
  }
}

TEST(AuthCodeURL, ExtraMembersJoinTheSortedQuery) {
  Config cfg = baseConfig();
  cfg.Scopes = {"openid", "profile", "email"};
  // The extra members are not appended at the end: the code_challenge pair and nonce sort between
  // client_id and redirect_uri. Their values are escaped like the others, "n/1" giving "n%2F1".
  http::Values extra;
  extra.Add("nonce", "n/1");
  extra.Add("code_challenge", "abc");
  extra.Add("code_challenge_method", "S256");
  EXPECT_EQ(cfg.AuthCodeURL("st", extra),
            "https://idp.example/auth?client_id=client&code_challenge=abc&code_challenge_method=S256&"
            "nonce=n%2F1&redirect_uri=https%3A%2F%2Fapp.example%2FOAuth2Callback&response_type=code&"
            "scope=openid+profile+email&state=st");
}

// Clears the remembered styles on both sides of each test. A style left over from another test
// would change which credentials are tried first, and with that the number of requests a test
// sees.
class ExchangeTest : public ::testing::Test {
 protected:
  void SetUp() override { ResetAuthStyles(); }
  void TearDown() override { ResetAuthStyles(); }
};

// Grants a token whatever the request holds, so the first style tried succeeds. The answer is a
// form and has no expires_in.
ProviderAnswer formToken(const SeenRequest&) {
  return {200, "application/x-www-form-urlencoded", "access_token=tok&scope=user&token_type=bearer"};
}

TEST_F(ExchangeTest, BasicFirstWithSortedBodyAndRemembered) {
  TestProvider idp(formToken);
  Config cfg = baseConfig();
  // The colon matters here: unescaped, it could not be told from the one that separates id and
  // secret in Basic.
  cfg.ClientID = "id:x";
  cfg.ClientSecret = "s e&c";
  cfg.Endpoint.TokenURL = idp.URL("/token");

  auto tok = cfg.Exchange("the code");
  ASSERT_TRUE(tok.has_value()) << tok.error();
  EXPECT_EQ(tok->AccessToken, "tok");
  EXPECT_EQ(tok->TokenType, "bearer");
  // The answer names no lifetime, so there is no expiry, rather than one at the current time.
  EXPECT_FALSE(tok->Expiry.has_value());

  auto seen = idp.Requests();
  // One request only: the Basic attempt succeeded, so the body style was not tried. The body holds
  // neither client_id nor client_secret, as the credentials went in the header.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Target, "/token");
  EXPECT_EQ(seen[0].Header("content-type"), "application/x-www-form-urlencoded");
  // Client credentials are form-escaped before they are put into Basic.
  EXPECT_EQ(seen[0].Header("authorization"), "Basic " + b64("id%3Ax:s+e%26c"));
  EXPECT_EQ(
      seen[0].Body,
      "code=the+code&grant_type=authorization_code&redirect_uri=https%3A%2F%2Fapp.example%2FOAuth2Callback");
  EXPECT_EQ(RememberedAuthStyle(cfg.Endpoint.TokenURL), AuthStyle::InHeader);
}

TEST_F(ExchangeTest, FallsBackToBodyCredentialsOnceAndRemembersIt) {
  // A provider that refuses HTTP Basic and wants the credentials in the body.
  TestProvider idp([](const SeenRequest& r) -> ProviderAnswer {
    // Any Authorization header is refused, even with the right credentials, which forces the
    // second attempt. The next line makes sure that attempt really carries the secret in its body.
    if (!r.Header("authorization").empty()) return {401, "application/json", R"({"error":"invalid_client"})"};
    if (r.Body.find("client_secret=secret") == std::string::npos) return {400, "text/plain", "no secret"};
    return {200, "application/json",
            R"({"access_token":"json-tok","token_type":"bearer","expires_in":3600})"};
  });
  Config cfg = baseConfig();
  // With no redirect configured, redirect_uri must be missing from both bodies below, not sent
  // empty.
  cfg.RedirectURL = "";
  cfg.Endpoint.TokenURL = idp.URL("/token");

  auto tok = cfg.Exchange("c1");
  ASSERT_TRUE(tok.has_value()) << tok.error();
  EXPECT_EQ(tok->AccessToken, "json-tok");
  ASSERT_TRUE(tok->Expiry.has_value());
  // The lifetime is 3600 seconds from the exchange; comparing with 3500 leaves 100 seconds for a
  // slow run.
  EXPECT_GT(*tok->Expiry, std::chrono::system_clock::now() + std::chrono::seconds(3500));

  auto seen = idp.Requests();
  // The refused Basic request comes first, then the same code again with the credentials in the
  // body.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].Header("authorization").empty());
  EXPECT_EQ(seen[0].Body, "code=c1&grant_type=authorization_code");
  EXPECT_EQ(seen[1].Header("authorization"), "");
  EXPECT_EQ(seen[1].Body, "client_id=client&client_secret=secret&code=c1&grant_type=authorization_code");
  EXPECT_EQ(RememberedAuthStyle(cfg.Endpoint.TokenURL), AuthStyle::InParams);

  // The remembered style goes straight to the body credentials.
  tok = cfg.Exchange("c2");
  ASSERT_TRUE(tok.has_value()) << tok.error();
  seen = idp.Requests();
  // Three in total means the second exchange took a single request. Starting again with Basic
  // would have made it four.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].Header("authorization"), "");
  EXPECT_EQ(seen[2].Body, "client_id=client&client_secret=secret&code=c2&grant_type=authorization_code");
}

TEST_F(ExchangeTest, SendsTheCodeVerifierAndReadsTheIDToken) {
  TestProvider idp([](const SeenRequest&) {
    return ProviderAnswer{
        200, "application/json",
        R"({"access_token":"at","token_type":"Bearer","id_token":"h.p.s","expires_in":60})"};
  });
  Config cfg = baseConfig();
  cfg.Endpoint.TokenURL = idp.URL("/token");
  http::Values extra;
  // The verifier joins the sorted body between code and grant_type, and its "~" is left unescaped.
  extra.Add("code_verifier", "v~1");
  auto tok = cfg.Exchange("c", extra);
  ASSERT_TRUE(tok.has_value()) << tok.error();
  EXPECT_EQ(tok->IDToken, "h.p.s");
  auto seen = idp.Requests();
  // The token comes with the first request, so the verifier went out alongside Basic credentials.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Body,
            "code=c&code_verifier=v~1&grant_type=authorization_code&redirect_uri=https%3A%2F%2Fapp.example%"
            "2FOAuth2Callback");
}

TEST_F(ExchangeTest, BodyCredentialsLeaveOutEmptyValues) {
  // Refuses Basic, so that a single exchange shows how an empty secret is sent in each of the two
  // styles.
  TestProvider idp([](const SeenRequest& r) -> ProviderAnswer {
    if (!r.Header("authorization").empty()) return {401, "text/plain", "no"};
    return formToken(r);
  });
  Config cfg = baseConfig();
  cfg.ClientSecret = "";
  cfg.RedirectURL = "";
  cfg.Endpoint.TokenURL = idp.URL("/token");
  ASSERT_TRUE(cfg.Exchange("k").has_value());
  auto seen = idp.Requests();
  ASSERT_EQ(seen.size(), 2u);
  // Basic keeps the colon although the secret is empty, while the body leaves out client_secret
  // altogether.
  EXPECT_EQ(seen[0].Header("authorization"), "Basic " + b64("client:"));
  EXPECT_EQ(seen[1].Body, "client_id=client&code=k&grant_type=authorization_code");
}

TEST_F(ExchangeTest, StyleIsRememberedPerTokenAddress) {
  // The first provider takes either style and so settles on Basic, the first one tried. The second
  // refuses Basic.
  TestProvider basicOnly(formToken);
  TestProvider bodyOnly([](const SeenRequest& r) -> ProviderAnswer {
    if (!r.Header("authorization").empty()) return {401, "text/plain", "no"};
    return formToken(r);
  });
  Config a = baseConfig();
  a.Endpoint.TokenURL = basicOnly.URL("/token");
  Config b = baseConfig();
  b.Endpoint.TokenURL = bodyOnly.URL("/token");
  ASSERT_TRUE(a.Exchange("x").has_value());
  ASSERT_TRUE(b.Exchange("x").has_value());
  EXPECT_EQ(RememberedAuthStyle(a.Endpoint.TokenURL), AuthStyle::InHeader);
  EXPECT_EQ(RememberedAuthStyle(b.Endpoint.TokenURL), AuthStyle::InParams);
  ASSERT_TRUE(a.Exchange("y").has_value());
  // Two exchanges, one request each: what was learned from the second provider did not disturb the
  // style stored for the first.
  EXPECT_EQ(basicOnly.Requests().size(), 2u);
}

TEST_F(ExchangeTest, ConcurrentFirstExchangesAgreeOnTheStyle) {
  TestProvider idp([](const SeenRequest& r) -> ProviderAnswer {
    if (!r.Header("authorization").empty()) return {401, "text/plain", "no"};
    return formToken(r);
  });
  Config cfg = baseConfig();
  cfg.Endpoint.TokenURL = idp.URL("/token");
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // The threads share one Config and start with no style stored, so several of them may try Basic
  // and fall back at the same time. Each must still get its token, whichever of them stores the
  // style first.
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (cfg.Exchange("c").has_value()) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 8);
  EXPECT_EQ(RememberedAuthStyle(cfg.Endpoint.TokenURL), AuthStyle::InParams);
  // Each exchange took at most the two attempts.
  EXPECT_LE(idp.Requests().size(), 16u);
}

TEST_F(ExchangeTest, AnswersAndErrors) {
  struct Case {
    std::string name;
    ProviderAnswer answer;
    std::string wantToken;  // empty: want an error
    std::string wantError;  // prefix of the error text
    // When empty, the token type is not compared.
    std::string wantType = "";
  };
  // The media type decides how the answer is read. Form and text/plain bodies are parsed as forms,
  // whatever the letter case or charset parameter, and the other types here, including none at
  // all, as JSON. The octet-stream case shows this: its body would be a valid form, yet it ends in
  // a JSON error.
  const std::vector<Case> cases = {
      {"form with charset",
       {200, "application/x-www-form-urlencoded; charset=utf-8", "access_token=a%2Fb&token_type=bearer"},
       "a/b",
       "",
       "bearer"},
      {"text/plain is a form", {200, "text/plain", "token_type=mac&access_token=p+q"}, "p q", "", "mac"},
      {"media type letter case", {200, "Application/X-WWW-Form-URLEncoded", "access_token=up"}, "up", ""},
      {"json",
       {200, "application/json; charset=utf-8",
        R"({"access_token":"j","token_type":"Bearer","refresh_token":"r"})"},
       "j",
       "",
       "Bearer"},
      {"no content type reads json", {200, "", R"({"access_token":"nj"})"}, "nj", ""},
      {"expires_in as a string",
       {200, "application/json", R"({"access_token":"s","expires_in":"60"})"},
       "s",
       ""},
      {"status outside 2xx",
       {500, "text/plain", "boom"},
       "",
       "oauth2: cannot fetch token: 500 Internal Server Error\nResponse: boom"},
      {"3xx is not a success",
       {304, "text/plain", ""},
       "",
       "oauth2: cannot fetch token: 304 Not Modified\nResponse: "},
      {"missing access token in form",
       {200, "text/plain", "token_type=bearer"},
       "",
       "oauth2: server response missing access_token"},
      {"missing access token in json",
       {200, "application/json", R"({"token_type":"bearer"})"},
       "",
       "oauth2: server response missing access_token"},
      {"malformed json", {200, "application/json", R"({"access_token":)"}, "", "oauth2: cannot parse json"},
      {"form answer read as json",
       {200, "application/octet-stream", "access_token=x"},
       "",
       "oauth2: cannot parse json"},
      {"wrong json type",
       {200, "application/json", R"({"access_token":5})"},
       "",
       "oauth2: cannot parse json"},
      {"bad escape in form", {200, "text/plain", "access_token=%zz"}, "", "oauth2: cannot parse response"},
  };
  for (const auto& c : cases) {
    // The counts of one or two requests below hold only if no style is stored for the provider's
    // address, and a new provider may get a port that an earlier one used.
    ResetAuthStyles();
    TestProvider idp([&](const SeenRequest&) { return c.answer; });
    Config cfg = baseConfig();
    cfg.Endpoint.TokenURL = idp.URL("/token");
    auto tok = cfg.Exchange("code");
    // Failure covers more than refused credentials: a 200 answer that cannot be parsed or has no
    // access token also leads to the second attempt.
    if (c.wantToken.empty()) {
      ASSERT_FALSE(tok.has_value()) << c.name;
      // Only the start is compared, since the parser's own wording may follow it.
      EXPECT_TRUE(tok.error().starts_with(c.wantError)) << c.name << ": " << tok.error();
      // A failed first attempt is repeated once with the other style, and
      // nothing is remembered when both fail.
      EXPECT_EQ(idp.Requests().size(), 2u) << c.name;
      EXPECT_FALSE(RememberedAuthStyle(cfg.Endpoint.TokenURL).has_value()) << c.name;
    } else {
      ASSERT_TRUE(tok.has_value()) << c.name << ": " << tok.error();
      EXPECT_EQ(tok->AccessToken, c.wantToken) << c.name;
      if (!c.wantType.empty()) {
        EXPECT_EQ(tok->TokenType, c.wantType) << c.name;
      }
      // Success at the first attempt must not be followed by another request.
      EXPECT_EQ(idp.Requests().size(), 1u) << c.name;
    }
  }
}

TEST_F(ExchangeTest, ReadsAtMostOneMebibyte) {
  // The part after the first MiB is dropped, without failing the exchange.
  const std::string body = "access_token=early&pad=" + std::string(2 << 20, 'x') + "&token_type=late";
  TestProvider idp([&](const SeenRequest&) { return ProviderAnswer{200, "text/plain", body}; });
  Config cfg = baseConfig();
  cfg.Endpoint.TokenURL = idp.URL("/token");
  auto tok = cfg.Exchange("code");
  ASSERT_TRUE(tok.has_value()) << tok.error();
  EXPECT_EQ(tok->AccessToken, "early");
  // An empty type shows that the tail was not read; "late" here would mean that the bound had been
  // passed.
  EXPECT_EQ(tok->TokenType, "");
}

TEST_F(ExchangeTest, TransportErrorQuotesAddressWithoutQuery) {
  // A port that was just free: nothing listens there.
  boost::asio::io_context ioc;
  // Port 0 lets the system choose a free port, which has to be read before the acceptor is closed.
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const auto port = probe.local_endpoint().port();
  probe.close();

  Config cfg = baseConfig();
  // The query stands for something private in the address. The error text may name host and path
  // but must stop before the "?".
  cfg.Endpoint.TokenURL = "http://127.0.0.1:" + std::to_string(port) + "/token?key=hidden";
  auto tok = cfg.Exchange("code");
  ASSERT_FALSE(tok.has_value());
  // The closing quote right after "/token" proves that the query was cut. The text after the colon
  // comes from the failed connection and is not compared.
  const std::string prefix = "Post \"http://127.0.0.1:" + std::to_string(port) + "/token\": ";
  EXPECT_TRUE(tok.error().starts_with(prefix)) << tok.error();
  EXPECT_EQ(tok.error().find("hidden"), std::string::npos) << tok.error();
}

}  // namespace
}  // namespace tessera::platform::oauth2
