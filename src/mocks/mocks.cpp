/*
 * Builds two muxes of canned answers, one playing an OAuth2 provider and one a JSON API. The
 * redirecting handlers make their target from the request's own query, while the others send a
 * body captured when the mux was built. Init has to run before CreateMockAPI, because the port is
 * read from a shared global while that mux is put together, not per request.
 */
#include "mocks/mocks.hpp"

#include "middlewares/middlewares.hpp"
#include "platform/env/env.hpp"

namespace tessera::mocks {

namespace {


constexpr const char* authCode = "sham_auth";
constexpr const char* wrongState = "x-bogus-nonces";

// The mock users, byte for byte as a provider might format them.
constexpr const char* userInfo =
    "{\n\t\t\t\"displayName\": \"Us ER\",\n\t\t\t\"memberOf\": [\n\t\t\t\t\"CN=USERS\",\n\t\t\t\t\"CN=OTHER_"
    "GROUP\"\n\t\t\t],\n\t\t\t\"id\": \"1000\",\n\t\t\t\"login\": \"USER\"\n\t\t}";
constexpr const char* adminInfo =
    "{\n\t\t\t\"displayName\": \"Ad MIN\",\n\t\t\t\"memberOf\": "
    "[\n\t\t\t\t\"CN=ADMINS\",\n\t\t\t\t\"CN=OTHER_"
    "GROUP\"\n\t\t\t],\n\t\t\t\"id\": \"1\",\n\t\t\t\"login\": \"ADMIN\"\n\t\t}";
constexpr const char* apiBody = "{\n\t\t\t\t\"foo\": \"bar\",\n\t\t\t\t\"bar\": \"foo\"\n\t\t\t}";

// The returned handler owns both strings, since it may run after the arguments are gone. An empty
// contentType leaves the header unset here, as for /logout.
http::Handler fixedAnswer(std::string contentType, std::string body) {
  return [contentType = std::move(contentType), body = std::move(body)](http::ResponseWriter& w,
                                                                        http::Request&) {
    if (!contentType.empty()) w.Header().Set("Content-Type", contentType);
    w.Write(body);
  };
}

}  // namespace

std::string hostname = platform::env::Get("HOSTNAME");
std::string port;

void Init(int portFromMain) { port = std::to_string(portFromMain); }

std::shared_ptr<http::ServeMux> CreateMockOAuth2() {
  auto mux = http::NewServeMux();
  // Straight back to the client with the state it sent; values are copied
  // as they came, nothing is escaped or repaired.
  mux->Handle("/auth", [](http::ResponseWriter& w, http::Request& r) {
    const auto q = r.Url.Query();
    // A redirect_uri of "/cb" and a state of "s1" lead to "/cb?state=s1&code=sham_auth".
    http::Redirect(w, r, q.Get("redirect_uri") + "?state=" + q.Get("state") + "&code=" + authCode,
                   http::StatusFound);
  });
  mux->Handle("/auth-wrong-state", [](http::ResponseWriter& w, http::Request& r) {
    // Only the state differs from /auth, so a client that compares it with the one it sent will
    // see a mismatch.
    http::Redirect(w, r, r.Url.Query().Get("redirect_uri") + "?state=" + wrongState + "&code=" + authCode,
                   http::StatusFound);
  });
  mux->Handle("/token", fixedAnswer("application/x-www-form-urlencoded",
                                    "access_token=dummyauth&scope=user&token_type=bearer"));
  mux->Handle("/userinfo", fixedAnswer("application/json", userInfo));
  mux->Handle("/admininfo", fixedAnswer("application/json", adminInfo));
  mux->Handle("/logout", fixedAnswer("", "Logout OK"));
  return mux;
}

std::shared_ptr<http::ServeMux> CreateMockAPI() {
  const std::string frameSource = "https://static." + hostname + ":" + port;
  auto mux = http::NewServeMux();
  mux->Handle("/", middlewares::Cors(fixedAnswer("application/json", apiBody), frameSource));
  return mux;
}

}  // namespace tessera::mocks
