/*
 * Signs users in and out through an OpenID Connect provider. Discovery, tried once at construction
 * and then repeated on a background thread until it succeeds, yields an immutable Ready that
 * requests pick up through a mutex-guarded shared pointer. Login seals state, nonce and PKCE
 * verifier into a cookie and sends the browser away; the callback matches them with the answer,
 * trades the code for tokens, merges the claims and hands the resulting user to the store and to
 * sealSignIn. Logout drops the cookies and, when the provider offers an end-session address,
 * passes through it. The three handlers dereference m.OIDC, so it must be set.
 */
#include "auth/oidc_login.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "auth/guard.hpp"
#include "auth/manager.hpp"
#include "auth/oauth2_internal.hpp"
#include "auth/store.hpp"
#include "common/random.hpp"
#include "log/location.hpp"
#include "log/logger.hpp"
#include "obs/counters.hpp"
#include "platform/env/env.hpp"
#include "platform/http/body.hpp"
#include "platform/http/client.hpp"
#include "platform/http/lane.hpp"
#include "platform/http/url.hpp"
#include "platform/json/json.hpp"
#include "tokens/tokens.hpp"

namespace tessera::auth {

namespace http = platform::http;
namespace oauth2 = platform::oauth2;
namespace bj = boost::json;

namespace {

// The plain OAuth2 handlers use this name too, but seal a bare string instead of a SignInState; a
// Manager follows one of the two flows, depending on whether OIDC is set.
constexpr const char* stateCookie = "oauth2_state";
// The raw ID token kept for the provider's logout, as id_token_hint.
constexpr const char* logoutCookie = "oidc_logout";
// A person types a password and may consent at the provider: far longer
// than the plain OAuth2 redirect takes.
constexpr auto stateLifetime = std::chrono::minutes(10);
// An ID token longer than this would seal into a cookie past what browsers
// keep (4096 bytes with name and attributes); logout then goes without the hint.
constexpr std::size_t maxHintBytes = 2800;
constexpr auto firstRetry = std::chrono::seconds(1);
constexpr auto lastRetry = std::chrono::seconds(60);

// What travels sealed in the state cookie between the login and the callback.
struct SignInState {
  std::string State;
  // Sent with the authorization request and expected back inside the ID token, which ties that
  // token to this login.
  std::string Nonce;
  std::string Verifier;  // PKCE code verifier

  static constexpr auto JsonFields() {
    using namespace platform::json;
    return Fields(Field("state", &SignInState::State), Field("nonce", &SignInState::Nonce),
                  Field("verifier", &SignInState::Verifier));
  }
};

// For sign-ins that cannot go on: callers have the reason printed first, and the browser gets no
// detail.
void redirectHome(http::ResponseWriter& w, http::Request& r) {
  http::Redirect(w, r, "/", http::StatusTemporaryRedirect);
}

// Gives null after printing the reason. Callers keep the returned pointer for the whole request,
// so every step sees the same endpoints and keys.
std::shared_ptr<const OIDCProvider::Ready> readyOrSay(const OIDCProvider& p) {
  auto ready = p.Current();
  if (!ready)
    detail::printLine(fmt::format("Sign-in unavailable: OpenID discovery of {} has not succeeded yet: {}\n",
                                  p.Settings().Issuer, p.LastError()));
  return ready;
}

// The user-info answer, asked with the Bearer header only.
std::expected<bj::object, std::string> fetchUserInfo(const std::string& url, const std::string& accessToken) {
  http::ClientRequest req;
  req.URL = url;
  req.FollowRedirects = true;
  req.Timeout = UserInfoTimeout;
  req.BodyLimit = MaxUserInfoBytes;
  req.Headers.emplace_back("Authorization", "Bearer " + accessToken);
  req.Headers.emplace_back("Accept", "application/json");
  auto resp = http::Do(req);
  if (!resp) return std::unexpected(resp.error());
  // The message ends up on standard output, hence the redacted URL.
  if (resp->StatusCode != http::StatusOK)
    return std::unexpected("Get \"" + http::RedactURL(url) + "\": answered " + resp->Status);
  boost::system::error_code ec;
  bj::value v = bj::parse(resp->Body, ec);
  if (ec || !v.is_object()) return std::unexpected(std::string("the user-info answer is not a JSON object"));
  // as_object returns a reference into v; without the move the whole object would be copied.
  return std::move(v.as_object());
}

// A missing claim and one of another type both read as empty, so a numeric "sub" counts as no
// subject.
std::string claimText(const bj::object& o, std::string_view name) {
  const auto* v = o.if_contains(name);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string{};
}

// A claim by its name, or by a dotted path into nested objects
// ("realm_access.roles") when no member has the whole name.
const bj::value* findClaim(const bj::object& o, const std::string& name) {
  // The whole name goes first, so a claim whose own name contains dots is found before it is taken
  // for a path.
  if (const auto* v = o.if_contains(name)) return v;
  const bj::object* at = &o;
  std::string_view rest = name;
  // For "realm_access.roles" the first round finds the dot at 12, looks up "realm_access" and
  // steps into it; the second finds no dot and returns "roles", or null when it is absent. The
  // result points into o and lives no longer than it.
  while (true) {
    const std::size_t dot = rest.find('.');
    const auto* v = at->if_contains(rest.substr(0, dot));
    if (v == nullptr || dot == std::string_view::npos) return v;
    if (!v->is_object()) return nullptr;
    at = &v->get_object();
    rest.remove_prefix(dot + 1);
  }
}

// The origin of the redirect address plus "/": where the application lives.
std::string applicationRoot(const OIDCSettings& s) {
  // Keeps only scheme and host. An empty or relative redirect address falls through to HOSTNAME,
  // with https assumed.
  if (auto u = http::ParseURL(s.RedirectURL); u && !u->Scheme.empty() && !u->Host.empty())
    return u->Scheme + "://" + u->Host + "/";
  return "https://" + platform::env::Get("HOSTNAME") + "/";
}

std::vector<std::string> splitScopes(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  // The added blank flushes the last word. In "a, b" the comma pushes "a", the blank after it
  // finds cur empty, and the added one pushes "b".
  for (char c : text + " ") {
    if (c == ' ' || c == ',' || c == '\t') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value; clear makes it empty again.
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

}  // namespace

OIDCSettings OIDCSettingsFromEnv() {
  OIDCSettings s;
  s.Issuer = platform::env::Get("OIDC_ISSUER");
  s.ClientID = platform::env::Get("CLIENT_ID");
  s.ClientSecret = platform::env::Get("CLIENT_SECRET");
  s.RedirectURL = platform::env::Get("REDIRECT_URL");
  s.ExtraScopes = splitScopes(platform::env::Get("OIDC_EXTRA_SCOPES"));
  // Assigned only when set, so that the default "groups" survives an absent variable.
  if (auto g = platform::env::Get("OIDC_GROUPS_CLAIM"); !g.empty()) s.GroupsClaim = g;
  s.AuthURL = platform::env::Get("AUTH_URL");
  s.TokenURL = platform::env::Get("TOKEN_URL");
  s.UserInfoURL = platform::env::Get("USERINFO_URL");
  return s;
}

OIDCProvider::OIDCProvider(OIDCSettings settings) : settings_(std::move(settings)) {
  // The first attempt runs on the caller's thread, so construction lasts as long as it does.
  // Failure does not throw; it only starts the retries.
  if (discover()) return;
  log::Logger.Printf("OpenID discovery of {} failed: {}; retrying in the background", settings_.Issuer,
                     LastError());
  retry_ = std::thread([this] { retryLoop(); });
}

OIDCProvider::~OIDCProvider() {
  {
    // Set under the mutex so that the change cannot fall between the retry thread's check and its
    // sleep, where the notification would be lost and the join would last out the delay.
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  wake_.notify_all();
  // Not joinable when the first discovery succeeded. A discovery already under way is not
  // interrupted; the join waits for it.
  if (retry_.joinable()) retry_.join();
}

std::shared_ptr<const OIDCProvider::Ready> OIDCProvider::Current() const {
  std::lock_guard lock(mu_);
  return ready_;
}

std::string OIDCProvider::LastError() const {
  std::lock_guard lock(mu_);
  return lastError_;
}

bool OIDCProvider::discover() {
  // The network call runs without the lock, so Current and LastError do not wait for a slow
  // provider. The constructor calls discover before the thread exists, so two runs never overlap.
  auto meta = oauth2::Discover(settings_.Issuer);
  if (!meta) {
    std::lock_guard lock(mu_);
    lastError_ = meta.error();
    return false;
  }
  auto ready = std::make_shared<Ready>();
  ready->Metadata = *meta;
  auto& c = ready->Client;
  c.ClientID = settings_.ClientID;
  c.ClientSecret = settings_.ClientSecret;
  c.RedirectURL = settings_.RedirectURL;
  c.Endpoint.AuthURL = settings_.AuthURL.empty() ? meta->AuthorizationEndpoint : settings_.AuthURL;
  c.Endpoint.TokenURL = settings_.TokenURL.empty() ? meta->TokenEndpoint : settings_.TokenURL;
  c.Scopes = {"openid", "profile", "email"};
  for (const auto& s : settings_.ExtraScopes) {
    // Skips scopes already listed: extra scopes "email groups" give openid, profile, email,
    // groups.
    if (std::find(c.Scopes.begin(), c.Scopes.end(), s) == c.Scopes.end()) c.Scopes.push_back(s);
  }
  // Stays empty when neither source names an address; the callback then relies on the ID token
  // alone.
  ready->UserInfoURL = settings_.UserInfoURL.empty() ? meta->UserinfoEndpoint : settings_.UserInfoURL;
  ready->Verifier.Issuer = meta->Issuer;
  ready->Verifier.ClientID = settings_.ClientID;
  ready->Verifier.Keys = std::make_shared<oauth2::KeySet>(meta->JwksURI);
  std::lock_guard lock(mu_);
  // Published only when fully built; from here on it is read without the lock and must not change.
  ready_ = std::move(ready);
  lastError_.clear();
  return true;
}

void OIDCProvider::retryLoop() {
  auto wait = std::chrono::duration_cast<std::chrono::seconds>(firstRetry);
  for (;;) {
    {
      // The lock must end with this block: discover locks mu_ itself, and a std::mutex cannot be
      // locked twice by one thread.
      std::unique_lock lock(mu_);
      // True only when stopping; a timeout gives false and leads to the next attempt.
      if (wake_.wait_for(lock, wait, [this] { return stopping_; })) return;
    }
    if (discover()) {
      log::Logger.Printf("OpenID discovery of {} succeeded", settings_.Issuer);
      return;
    }
    // The waits run 1, 2, 4, 8, 16, 32 seconds, then 60 instead of 64, and stay there.
    wait = std::min<std::chrono::seconds>(wait * 2, lastRetry);
    log::Logger.Printf("OpenID discovery of {} failed: {}; retrying in {}s", settings_.Issuer, LastError(),
                       wait.count());
  }
}

std::string oidcGroupName(const std::string& group) {
  // A path ending in a slash gives an empty name, which addUserInMemory skips. Without a leading
  // slash, "staff/ADMINS" stays whole.
  if (group.starts_with('/')) return group.substr(group.rfind('/') + 1);
  return normalizeGroup(group);
}

UserOAuth2 UserFromClaims(const bj::object& claims, const std::string& groupsClaim) {
  UserOAuth2 u;
  // The subject is the key by which getUserInMemory recognises a returning user.
  u.ID = claimText(claims, "sub");
  u.Login = claimText(claims, "preferred_username");
  if (u.Login.empty()) u.Login = claimText(claims, "email");
  u.DisplayName = claimText(claims, "name");
  u.Name = claimText(claims, "given_name");
  u.Surname = claimText(claims, "family_name");
  // Providers send a list of names, or a single name when there is one.
  if (const auto* g = findClaim(claims, groupsClaim)) {
    if (g->is_string()) {
      u.Groups.push_back(oidcGroupName(std::string(g->get_string())));
    } else if (g->is_array()) {
      // The order is kept because the last matching group decides a new user's role. Elements that
      // are not strings are passed over.
      for (const auto& e : g->get_array()) {
        if (e.is_string()) u.Groups.push_back(oidcGroupName(std::string(e.get_string())));
      }
    }
  }
  return u;
}

namespace detail {

void oidcLogin(const Manager& m, http::ResponseWriter& w, http::Request& r) {
  auto ready = readyOrSay(*m.OIDC);
  if (!ready) {
    redirectHome(w, r);
    return;
  }
  auto state = common::GenerateRandomString(16);
  // The values are dereferenced below without another check, which relies on Fatalf not returning.
  if (!state) log::Logger.Fatalf("Error generating OAuth2 strate string :{}\n", state.error());
  auto nonce = common::GenerateRandomString(16);
  if (!nonce) log::Logger.Fatalf("Error generating OAuth2 strate string :{}\n", nonce.error());
  auto verifier = oauth2::NewCodeVerifier();
  if (!verifier) log::Logger.Fatalf("Error generating OAuth2 strate string :{}\n", verifier.error());

  // Must precede the redirect, since the cookie travels in the response headers. If sealing fails
  // and answers 500, the redirect is left out.
  tokens::Manager.StoreData(SignInState{*state, *nonce, *verifier}, m.Hostname, stateCookie, stateLifetime,
                            w);
  http::Values extra;
  extra.Add("nonce", *nonce);
  // Only the challenge passes through the browser's address; the verifier itself goes out later,
  // with the code exchange.
  extra.Add("code_challenge", oauth2::CodeChallengeS256(*verifier));
  extra.Add("code_challenge_method", "S256");
  redirectUnlessAnswered(w, r, ready->Client.AuthCodeURL(*state, extra), http::StatusTemporaryRedirect);
}

void oidcCallback(const Manager& m, http::ResponseWriter& w, http::Request& r) {
  // Counted under the same method as plain OAuth2. Early returns leave without reaching Succeeded.
  obs::SignInAttempt attempt(obs::SignInMethod::OAuth2);
  SignInState st;
  if (auto t = tokens::Manager.ExtractAndValidateToken(r, stateCookie, st, false); !t) {
    printLine(t.error() + "\n");
    redirectHome(w, r);
    return;
  }
  if (auto form = r.ParseForm(); !form) {
    http::RefuseBody(w, r, form.error());
    return;
  }
  const std::string sentState = r.FormValue("state");
  // Without the empty check, a sealed record lacking a state would match a request that sends
  // none.
  if (st.State.empty() || sentState != st.State) {
    printLine(fmt::format("invalid oauth state, expected '{}', got '{}'\n", st.State, printable(sentState)));
    http::Error(w, "invalid oauth state", http::StatusInternalServerError);
    return;
  }
  // Dropped as soon as the state matches, so that whatever the outcome, the next try starts with a
  // new login.
  deleteCookie(w, stateCookie, m.Hostname);

  // The provider sends the browser back with an error when the user refused.
  if (const std::string err = r.FormValue("error"); !err.empty()) {
    printLine(fmt::format("Sign-in refused by the provider: '{}'\n", printable(err)));
    redirectHome(w, r);
    return;
  }
  auto ready = readyOrSay(*m.OIDC);
  if (!ready) {
    redirectHome(w, r);
    return;
  }
  // A provider that names itself in the answer (RFC 9207) must be ours: an
  // answer from another provider would trade its code at the wrong place.
  if (const std::string iss = r.FormValue("iss"); !iss.empty() && iss != ready->Metadata.Issuer) {
    printLine(fmt::format("Sign-in refused: the answer names the issuer '{}', not '{}'\n", printable(iss),
                          ready->Metadata.Issuer));
    redirectHome(w, r);
    return;
  }

  std::expected<oauth2::Token, std::string> token = std::unexpected(std::string());
  std::expected<bj::object, std::string> claims = std::unexpected(std::string());
  // Starts as an empty object, not an error, so that a provider without a user-info address passes
  // the check below.
  std::expected<bj::object, std::string> info = bj::object{};
  const std::string code = r.FormValue("code");
  // The provider calls wait on the network: the worker lane's.
  const bool ran = http::RunBlocking([&] {
    http::Values extra;
    extra.Add("code_verifier", st.Verifier);
    token = ready->Client.Exchange(code, extra);
    if (!token) return;
    claims = ready->Verifier.Verify(token->IDToken, st.Nonce);
    // User info is asked for only after the ID token has been verified.
    if (!claims || ready->UserInfoURL.empty()) return;
    info = fetchUserInfo(ready->UserInfoURL, token->AccessToken);
  });
  if (!ran) {
    http::ServiceUnavailable(w);
    return;
  }
  // Checked in the order the steps ran: a failed exchange leaves claims at its placeholder error,
  // whose text is empty.
  if (!token) {
    printLine(fmt::format("Code exchange failed with '{}'\n", token.error()));
    redirectHome(w, r);
    return;
  }
  if (!claims) {
    printLine(fmt::format("ID token refused: {}\n", claims.error()));
    redirectHome(w, r);
    return;
  }
  if (!info) {
    printLine(fmt::format("User info failed with '{}'\n", info.error()));
    redirectHome(w, r);
    return;
  }
  // User-info claims fill in and refresh the ID token's, for the same subject only.
  if (!ready->UserInfoURL.empty() && claimText(*info, "sub") != claimText(*claims, "sub")) {
    printLine("User info failed with 'the user-info subject is not the ID token's'\n");
    redirectHome(w, r);
    return;
  }
  // User info wins, and values are replaced, not joined: groups ["A"] in the ID token and ["B"]
  // here leave ["B"].
  for (const auto& [k, v] : *info) (*claims)[k] = v;
  UserOAuth2 who = UserFromClaims(*claims, m.OIDC->Settings().GroupsClaim);

  // Throws when the store cannot be opened, which abandons the request.
  DataHandler dh = NewDataHandler();
  auto user = dh.getUserInMemory(who);
  // On false the answer, 503, 400 or 500, has already been written.
  if (!sealSignIn(w, user, m.Hostname)) return;
  if (!ready->Metadata.EndSessionEndpoint.empty() && token->IDToken.size() <= maxHintBytes &&
      !w.HeaderWritten())
    tokens::Manager.StoreData(token->IDToken, m.Hostname, logoutCookie, authLifetime, w);

  log::Logger.Printf("| {} ({} {}) | Login success | {} | {}", user->Login, user->Name, user->Surname,
                     r.RemoteAddr, log::GetCityAndCountryFromRequest(r));
  attempt.Succeeded();
  redirectUnlessAnswered(w, r, "/", http::StatusFound);
}

void oidcLogout(const Manager& m, http::ResponseWriter& w, http::Request& r) {
  deleteCookie(w, authCookie, m.Hostname);
  std::string hint;
  // A missing or invalid cookie does not stop the logout; it goes on without the hint.
  const bool hadHint = tokens::Manager.ExtractAndValidateToken(r, logoutCookie, hint, false).has_value();
  if (hadHint) deleteCookie(w, logoutCookie, m.Hostname);
  const std::string logoutURL = platform::env::Get("LOGOUT_URL");
  // Asks Current directly, since logout works without discovery too: the local cookie is already
  // dropped and LOGOUT_URL serves as the target.
  auto ready = m.OIDC->Current();
  if (!ready || ready->Metadata.EndSessionEndpoint.empty()) {
    http::Redirect(w, r, logoutURL, http::StatusTemporaryRedirect);
    return;
  }
  // The provider ends its own session, then sends the browser back here.
  const std::string& end = ready->Metadata.EndSessionEndpoint;
  http::Values q;
  if (!hint.empty()) q.Add("id_token_hint", hint);
  q.Add("post_logout_redirect_uri", logoutURL.empty() ? applicationRoot(m.OIDC->Settings()) : logoutURL);
  q.Add("client_id", m.OIDC->Settings().ClientID);
  // An end-session address that already carries a query is extended with "&" instead of a second
  // "?".
  http::Redirect(w, r, end + (end.find('?') == std::string::npos ? "?" : "&") + q.Encode(),
                 http::StatusTemporaryRedirect);
}

}  // namespace detail

}  // namespace tessera::auth
