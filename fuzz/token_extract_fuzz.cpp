// Finding and opening the token of a request: query, Cookie and Authorization
// headers from the input, with one genuine token placed in one of them. Only
// the genuine token ever opens, it opens wherever it is the one the rules
// pick, and the XSRF flag is raised only for a cookie when asked for.

#include <chrono>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "platform/http/cookie.hpp"
#include "platform/http/request.hpp"
#include "platform/http/url.hpp"
#include "platform/text/base64.hpp"
#include "platform/json/json.hpp"
#include "tokens/tokens.hpp"

namespace {

namespace http = tessera::platform::http;
namespace json = tessera::platform::json;
namespace text = tessera::platform::text;
namespace tokens = tessera::tokens;

struct Identity {
  std::string Login;
  std::int64_t Serial = 0;
  static constexpr auto JsonFields() {
    using namespace json;
    return Fields(Field("login", &Identity::Login), Field("serial", &Identity::Serial));
  }
  bool operator==(const Identity&) const = default;
};

const tokens::manager& manager() {
  static const tokens::manager m{std::string("fuzz-token-key-of-32-bytes-long!"), false};
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessera::fuzz::Input in(data, size);
  const auto now = std::chrono::system_clock::now();
  tokens::now = [now] { return now; };
  const auto& m = manager();

  const uint8_t mode = in.Byte();
  const bool checkXSRF = (mode & 0x80) != 0;
  const int place = mode % 5;  // 0 nowhere, 1 query, 2 cookie, 3 Bearer, 4 Basic
  static constexpr const char* names[] = {"auth_token", "token", "a", "__Host-t"};
  const std::string cookieName = names[(mode >> 3) % 4];

  const Identity genuine{"user-" + std::to_string(mode), 42};
  const auto sealed = m.CreateToken(genuine, now + std::chrono::minutes(5));
  FUZZ_CHECK(sealed.has_value(), "sealing failed");
  const std::string& tok = *sealed;

  std::string query(in.Part());
  std::string cookie(in.Part());
  std::string authorization(in.Part());
  const std::string extraCookie(in.Part());
  switch (place) {
    case 1:
      query = "token=" + http::QueryEscape(tok) + (query.empty() ? "" : "&" + query);
      break;
    case 2:
      cookie += (cookie.empty() ? "" : "; ") + cookieName + "=" + tok;
      break;
    case 3:
      authorization = "Bearer " + tok;
      break;
    case 4: {
      std::string user(in.Part());
      std::erase(user, ':');  // the password starts after the first colon
      authorization = "Basic " + text::Base64Encode(user + ":" + tok);
      break;
    }
    default:
      break;
  }

  http::Request r = http::NewRequest("GET", "/api/data" + (query.empty() ? "" : "?" + query));
  if (!cookie.empty()) r.Header.Add("Cookie", cookie);
  if (!extraCookie.empty()) r.Header.Add("Cookie", extraCookie);
  if (!authorization.empty()) r.Header.Set("Authorization", authorization);

  Identity got;
  const auto result = m.ExtractAndValidateToken(r, cookieName, got, checkXSRF);
  if (result) {
    FUZZ_CHECK(got == genuine, "a token other than the genuine one opened");
    FUZZ_CHECK(place != 0, "a token opened though none was given");
  }

  // Which source the rules pick decides whether the genuine token must open.
  const std::string fromQuery = r.Url.RawQuery.empty() ? std::string() : r.Url.Query().Get("token");
  const auto fromCookie = http::GetCookie(r, cookieName);
  if (!fromQuery.empty()) {
    if (fromQuery == tok) FUZZ_CHECK(result && !*result, "the query token did not open, or asked for XSRF");
    if (fromQuery != tok) FUZZ_CHECK(!result, "a wrong query token opened");
  } else if (fromCookie) {
    if (fromCookie->Value == tok)
      FUZZ_CHECK(result && *result == checkXSRF, "the cookie token did not open with the right XSRF flag");
    if (fromCookie->Value != tok) FUZZ_CHECK(!result, "a wrong cookie token opened");
  } else if (place == 3 || place == 4) {
    FUZZ_CHECK(result && !*result, "the Authorization token did not open, or asked for XSRF");
  }
  return 0;
}
