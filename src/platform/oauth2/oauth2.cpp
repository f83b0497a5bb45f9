/*
 * Runs the client side of the OAuth 2 authorization-code flow: AuthCodeURL builds the address for
 * the browser, and Exchange later posts the returned code to the token endpoint. Each post goes
 * through roundTrip, which places the client credentials according to an AuthStyle and hands the
 * answer to the form or the JSON reader. The style that worked is kept in a process-wide map keyed
 * by token address and guarded by stylesMutex, so later exchanges need one request. The lock is
 * held only around map access, not during network calls.
 */
#include "platform/oauth2/oauth2.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <charconv>
#include <climits>
#include <map>
#include <mutex>
#include <utility>

#include "platform/http/client.hpp"
#include "platform/http/url.hpp"
#include "platform/text/ascii.hpp"
#include "platform/text/base64.hpp"

namespace tessera::platform::oauth2 {

namespace {

namespace http = platform::http;

// A form value that fails to decode fails the whole answer.
std::expected<std::string, std::string> formUnescape(std::string_view s) {
  auto out = http::Unescape(s, true);
  // Quotes at most 64 bytes, so a large broken answer cannot blow up the error text.
  if (!out) return std::unexpected("invalid URL escape in \"" + std::string(s.substr(0, 64)) + "\"");
  return std::move(*out);
}

// Parses "a=1&b=2"; the first value of a name wins on lookup.
std::expected<std::map<std::string, std::string>, std::string> parseForm(std::string_view body) {
  std::map<std::string, std::string> out;
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    std::string_view pair = body.substr(0, amp);
    // Without another "&" the rest becomes empty, which ends the loop. "a=1&&b" passes through
    // here three times: a is "1", the empty middle is skipped, and b has an empty value.
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (pair.empty()) continue;
    if (pair.find(';') != std::string_view::npos)
      return std::unexpected(std::string("invalid semicolon separator in query"));
    const std::size_t eq = pair.find('=');
    auto key = formUnescape(pair.substr(0, eq));
    if (!key) return std::unexpected(key.error());
    auto value = formUnescape(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!value) return std::unexpected(value.error());
    // try_emplace leaves an existing entry alone, and that is what makes the first value win:
    // "a=1&a=2" yields "1".
    out.try_emplace(std::move(*key), std::move(*value));
  }
  return out;
}

// Drops parameters and case, so "Text/Plain; charset=utf-8" compares equal to "text/plain".
// Without a semicolon, find returns npos and the whole value is used.
std::string mediaType(std::string_view contentType) {
  return text::ToLower(text::TrimOWS(contentType.substr(0, contentType.find(';'))));
}

// Turns a lifetime into a point in time. Zero stands for an unknown lifetime and gives no expiry
// rather than one that has already passed.
std::optional<std::chrono::system_clock::time_point> expiryIn(long long seconds) {
  if (seconds == 0) return std::nullopt;
  // The cap, about 68 years, keeps the addition below from overflowing the clock's finer-grained
  // counter when a server sends a huge number.
  seconds = std::min<long long>(seconds, INT_MAX);
  return std::chrono::system_clock::now() + std::chrono::seconds(seconds);
}

std::expected<Token, std::string> tokenFromForm(std::string_view body) {
  auto vals = parseForm(body);
  if (!vals) return std::unexpected("oauth2: cannot parse response: " + vals.error());
  // A missing member reads as an empty string, so an absent access_token gets past this function
  // and is refused in roundTrip.
  auto get = [&](const char* k) {
    auto it = vals->find(k);
    return it == vals->end() ? std::string{} : it->second;
  };
  Token tok;
  tok.AccessToken = get("access_token");
  tok.TokenType = get("token_type");
  tok.RefreshToken = get("refresh_token");
  tok.IDToken = get("id_token");
  // A malformed lifetime is read as none, as most clients do.
  const std::string e = get("expires_in");
  long long secs = 0;
  // from_chars leaves secs at 0 when there are no leading digits or the number is out of range,
  // and expiryIn turns 0 into no expiry. "3600" gives an hour.
  std::from_chars(e.data(), e.data() + e.size(), secs);
  tok.Expiry = expiryIn(secs);
  return tok;
}

std::expected<Token, std::string> tokenFromJson(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec) return std::unexpected("oauth2: cannot parse json: " + ec.message());
  // A bare null parses to an empty token, which roundTrip then refuses for its missing
  // access_token.
  if (v.is_null()) return Token{};
  if (!v.is_object())
    return std::unexpected(std::string("oauth2: cannot parse json: the answer is not an object"));
  const auto& obj = v.get_object();
  Token tok;
  for (auto [name, field] :
       {std::pair{"access_token", &tok.AccessToken}, std::pair{"token_type", &tok.TokenType},
        std::pair{"refresh_token", &tok.RefreshToken}, std::pair{"id_token", &tok.IDToken}}) {
    const auto* m = obj.if_contains(name);
    // An explicit null counts as absent, while any other type that is not a string fails the whole
    // answer.
    if (m == nullptr || m->is_null()) continue;
    if (!m->is_string())
      return std::unexpected("oauth2: cannot parse json: \"" + std::string(name) + "\" is not a string");
    *field = std::string(m->get_string());
  }
  // The lifetime may come as a number or as a numeric string.
  if (const auto* m = obj.if_contains("expires_in"); m != nullptr && !m->is_null()) {
    long long secs = 0;
    if (m->is_int64()) {
      secs = m->get_int64();
    } else if (m->is_uint64()) {
      // The parser picks uint64 only for values too large for int64, so the cap must come before
      // the cast or the result could turn negative.
      secs = static_cast<long long>(std::min<std::uint64_t>(m->get_uint64(), INT_MAX));
    } else if (m->is_string()) {
      const auto& s = m->get_string();
      auto [p, err] = std::from_chars(s.data(), s.data() + s.size(), secs);
      // The whole string has to be digits: "3600" passes and "3600s" fails. This is stricter than
      // the form reader.
      if (err != std::errc{} || p != s.data() + s.size())
        return std::unexpected(std::string("oauth2: cannot parse json: \"expires_in\" is not a number"));
    } else {
      return std::unexpected(std::string("oauth2: cannot parse json: \"expires_in\" is not a number"));
    }
    tok.Expiry = expiryIn(secs);
  }
  return tok;
}

// Styles that worked, per token address, for the whole process.
std::mutex stylesMutex;
// Callers must hold stylesMutex for as long as they use the returned reference.
std::map<std::string, AuthStyle>& styles() {
  static std::map<std::string, AuthStyle> m;
  return m;
}

void rememberStyle(const std::string& tokenURL, AuthStyle s) {
  std::lock_guard lock(stylesMutex);
  styles()[tokenURL] = s;
}

// Makes one token request with the given style and checks its answer. The caller's extra values
// are copied, so a second attempt by Exchange starts from the same input without leftovers of the
// first.
std::expected<Token, std::string> roundTrip(const Config& c, std::string_view code, AuthStyle style,
                                            const http::Values& extra) {
  http::Values form = extra;
  form.Add("grant_type", "authorization_code");
  form.Add("code", std::string(code));
  if (!c.RedirectURL.empty()) form.Add("redirect_uri", c.RedirectURL);
  http::ClientRequest req;
  req.Method = "POST";
  req.URL = c.Endpoint.TokenURL;
  req.FollowRedirects = true;
  req.Headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  if (style == AuthStyle::InHeader) {
    // Id and secret are escaped before they are joined, so a colon inside the id cannot be taken
    // for the separator: id "a:b" with secret "c" is encoded as "a%3Ab:c".
    req.Headers.emplace_back("Authorization",
                             "Basic " + text::Base64Encode(http::QueryEscape(c.ClientID) + ":" +
                                                           http::QueryEscape(c.ClientSecret)));
  } else {
    if (!c.ClientID.empty()) form.Add("client_id", c.ClientID);
    if (!c.ClientSecret.empty()) form.Add("client_secret", c.ClientSecret);
  }
  req.Body = form.Encode();
  req.Timeout = TokenRequestTimeout;
  req.BodyLimit = MaxTokenAnswerBytes;

  auto resp = http::Do(req);
  if (!resp) return std::unexpected(resp.error());
  if (resp->StatusCode < 200 || resp->StatusCode > 299)
    return std::unexpected("oauth2: cannot fetch token: " + resp->Status + "\nResponse: " + resp->Body);

  const std::string type = mediaType(resp->HeaderValue("content-type"));
  // Some servers label form answers as text/plain. Everything else, a missing content type
  // included, is read as JSON.
  auto tok = (type == "application/x-www-form-urlencoded" || type == "text/plain")
                 ? tokenFromForm(resp->Body)
                 : tokenFromJson(resp->Body);
  if (!tok) return tok;
  if (tok->AccessToken.empty())
    return std::unexpected(std::string("oauth2: server response missing access_token"));
  return tok;
}

}  // namespace

std::string Config::AuthCodeURL(std::string_view state, const http::Values& extra) const {
  http::Values v = extra;
  v.Add("response_type", "code");
  v.Add("client_id", ClientID);
  if (!RedirectURL.empty()) v.Add("redirect_uri", RedirectURL);
  if (!Scopes.empty()) {
    std::string scope;
    // Joins with single blanks: "openid" and "email" become "openid email".
    for (const auto& s : Scopes) scope += (scope.empty() ? "" : " ") + s;
    v.Add("scope", scope);
  }
  if (!state.empty()) v.Add("state", std::string(state));
  std::string out = Endpoint.AuthURL;
  // An AuthURL that already carries a query is extended with "&"; a second "?" would become part
  // of the last value.
  out += Endpoint.AuthURL.find('?') != std::string::npos ? '&' : '?';
  out += v.Encode();
  return out;
}

std::expected<Token, std::string> Config::Exchange(std::string_view code, const http::Values& extra) const {
  // A remembered style is used alone: if this request fails, its error is returned and the other
  // style is not tried.
  if (auto known = RememberedAuthStyle(Endpoint.TokenURL)) return roundTrip(*this, code, *known, extra);
  // Unknown endpoint: try HTTP Basic, then the credentials in the body once.
  auto tok = roundTrip(*this, code, AuthStyle::InHeader, extra);
  if (tok) {
    rememberStyle(Endpoint.TokenURL, AuthStyle::InHeader);
    return tok;
  }
  // Reached after any failure of the first attempt, not just refused credentials. If this one
  // fails too, its error is the one the caller sees and nothing is remembered.
  tok = roundTrip(*this, code, AuthStyle::InParams, extra);
  if (tok) rememberStyle(Endpoint.TokenURL, AuthStyle::InParams);
  return tok;
}

// Returns a copy, so the result stays valid after the lock is released. Two threads may both find
// nothing and both probe the endpoint; the later rememberStyle then simply overwrites the earlier
// one.
std::optional<AuthStyle> RememberedAuthStyle(const std::string& tokenURL) {
  std::lock_guard lock(stylesMutex);
  auto it = styles().find(tokenURL);
  if (it == styles().end()) return std::nullopt;
  return it->second;
}

void ResetAuthStyles() {
  std::lock_guard lock(stylesMutex);
  styles().clear();
}

}  // namespace tessera::platform::oauth2
