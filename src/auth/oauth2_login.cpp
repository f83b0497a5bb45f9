#include "auth/oauth2_login.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "auth/guard.hpp"
#include "auth/manager.hpp"
#include "auth/oauth2_internal.hpp"
#include "auth/oidc_login.hpp"
#include "auth/store.hpp"
#include "common/json_file.hpp"
#include "common/random.hpp"
#include "log/location.hpp"
#include "log/logger.hpp"
#include "platform/http/client.hpp"
#include "obs/counters.hpp"
#include "platform/env/env.hpp"
#include "platform/http/cookie.hpp"
#include "platform/http/lane.hpp"
#include "platform/http/url.hpp"
#include "platform/oauth2/oauth2.hpp"
#include "tokens/tokens.hpp"

namespace tessera::auth {

namespace http = platform::http;
namespace oauth2 = platform::oauth2;

std::string UsersFile = "./configs/users.json";

namespace {

using detail::deleteCookie;
using detail::printable;
using detail::printLine;
using detail::redirectUnlessAnswered;

constexpr const char* stateCookie = "oauth2_state";
constexpr auto stateLifetime = std::chrono::seconds(30);
// What a "%s" of an absent error prints; kept so that existing log readers
// still recognise the line.
constexpr const char* noError = "%!s(<nil>)";
// addUserInMemory's error when the worker lane turned the store work away.
using detail::authCookie;
using detail::authLifetime;
using detail::sealSignIn;
using detail::storeBusy;


enum class InfoOutcome { ok, failed, undecodable };

struct UserInfo {
  InfoOutcome outcome = InfoOutcome::ok;
  std::string error;  // the request's error, or the decoder's
  UserOAuth2 user;
};

// Asks the provider who holds the access token.
UserInfo fetchUserInfo(const std::string& userInfoURL, const std::string& accessToken) {
  http::ClientRequest req;
  // Escaped so that the token cannot add members to the query.
  req.URL = userInfoURL + "?access_token=" + http::QueryEscape(accessToken);
  req.Headers.emplace_back("Authorization", "Bearer " + accessToken);
  req.Timeout = UserInfoTimeout;
  req.BodyLimit = MaxUserInfoBytes;
  req.FollowRedirects = true;
  auto resp = http::Do(req);
  if (!resp) return {InfoOutcome::failed, resp.error(), {}};
  if (resp->StatusCode != http::StatusOK) return {InfoOutcome::failed, noError, {}};
  UserInfo info;
  if (auto d = platform::json::Unmarshal(resp->Body, info.user); !d) {
    return {InfoOutcome::undecodable, d.error().message, {}};
  }
  if (info.user.ID.empty()) return {InfoOutcome::failed, noError, {}};
  return info;
}

// Stores a new user under the larger of fileNext and the store's next number.
// A concurrent first sign-in may take that number between the two steps: the
// insert then fails and is tried again with a fresh number, which is larger
// each time. When the racer was this same identity, its user is the answer, so
// an identity never ends up with two users.
std::expected<User, std::string> storeNewUser(DataHandler& dh, User user, std::int64_t fileNext) {
  auto sameIdentity = [&]() -> std::optional<User> {
    for (auto& u : dh.getUsers()) {
      if (u.IDOAuth == user.IDOAuth) return u;
    }
    return std::nullopt;
  };
  std::string refused;
  for (std::int64_t tried = 0;;) {
    auto next = dh.nextUserID();
    if (!next) return std::unexpected(next.error());
    user.ID = std::max(fileNext, *next);
    // A store whose next number does not move past a taken one would loop.
    if (user.ID <= tried) return std::unexpected(refused);
    tried = user.ID;
    auto created = dh.createUser(user);
    if (created) {
      // The identity's user is its first in number order, as getUserInMemory
      // finds it; a later duplicate from a concurrent sign-in steps aside.
      auto first = sameIdentity();
      if (first && first->ID != user.ID) {
        (void)dh.removeUser(user.ID);
        return *first;
      }
      return user;
    }
    refused = created.error();
    if (dh.getUser(user.ID).ID != user.ID) return std::unexpected(refused);
    if (auto first = sameIdentity()) return *first;
  }
}

void oauth2Callback(const Manager& m, http::ResponseWriter& w, http::Request& r) {
  obs::SignInAttempt attempt(obs::SignInMethod::OAuth2);
  std::string oauthState;
  if (auto t = tokens::Manager.ExtractAndValidateToken(r, stateCookie, oauthState, false); !t) {
    printLine(t.error() + "\n");
    http::Redirect(w, r, "/", http::StatusTemporaryRedirect);
    return;
  }

  if (auto form = r.ParseForm(); !form) {
    http::RefuseBody(w, r, form.error());
    return;
  }
  const std::string sentState = r.FormValue("state");
  if (sentState != oauthState) {
    printLine(
        fmt::format("invalid oauth state, expected '{}', got '{}'\n", oauthState, printable(sentState)));
    http::Error(w, "invalid oauth state", http::StatusInternalServerError);
    return;
  }

  deleteCookie(w, stateCookie, m.Hostname);

  // Both calls to the provider wait on the network: the worker lane's.
  const std::string code = r.FormValue("code");
  std::optional<decltype(m.Config->Exchange(code))> exchanged;
  if (!http::RunBlocking([&] { exchanged.emplace(m.Config->Exchange(code)); })) {
    http::ServiceUnavailable(w);
    return;
  }
  auto& token = *exchanged;
  if (!token) {
    printLine(fmt::format("Code exchange failed with '{}'\n", token.error()));
    http::Redirect(w, r, "/", http::StatusTemporaryRedirect);
    return;
  }

  UserInfo info;
  if (!http::RunBlocking([&] { info = fetchUserInfo(m.UserInfoURL, token->AccessToken); })) {
    http::ServiceUnavailable(w);
    return;
  }
  if (info.outcome == InfoOutcome::undecodable) {
    http::Error(w, info.error, http::StatusBadRequest);
    return;
  }
  if (info.outcome == InfoOutcome::failed) {
    printLine(fmt::format("User info failed with '{}'\n", info.error));
    http::Redirect(w, r, "/", http::StatusTemporaryRedirect);
    return;
  }
  for (auto& g : info.user.Groups) g = normalizeGroup(g);

  // Throws when the store cannot be opened, which abandons the request.
  DataHandler dh = NewDataHandler();
  auto user = dh.getUserInMemory(info.user);
  if (!sealSignIn(w, user, m.Hostname)) return;

  log::Logger.Printf("| {} ({} {}) | Login success | {} | {}", user->Login, user->Name, user->Surname,
                     r.RemoteAddr, log::GetCityAndCountryFromRequest(r));
  attempt.Succeeded();
  redirectUnlessAnswered(w, r, "/", http::StatusFound);
}

}  // namespace

std::string normalizeGroup(const std::string& group) {
  std::string g = group.substr(0, group.find(','));
  if (g.starts_with("CN=")) g.erase(0, 3);
  return g;
}

void Manager::HandleOAuth2Login(http::ResponseWriter& w, http::Request& r) const {
  if (OIDC) return detail::oidcLogin(*this, w, r);
  auto state = common::GenerateRandomString(16);
  if (!state) log::Logger.Fatalf("Error generating OAuth2 strate string :{}\n", state.error());
  tokens::Manager.StoreData(*state, Hostname, stateCookie, stateLifetime, w);
  redirectUnlessAnswered(w, r, Config->AuthCodeURL(*state), http::StatusTemporaryRedirect);
}

http::Handler Manager::HandleOAuth2Callback() const {
  return [m = *this](http::ResponseWriter& w, http::Request& r) {
    if (m.OIDC) return detail::oidcCallback(m, w, r);
    oauth2Callback(m, w, r);
  };
}

void Manager::HandleLogout(http::ResponseWriter& w, http::Request& r) const {
  if (OIDC) return detail::oidcLogout(*this, w, r);
  deleteCookie(w, authCookie, Hostname);
  http::Redirect(w, r, platform::env::Get("LOGOUT_URL"), http::StatusTemporaryRedirect);
}

std::expected<User, std::string> DataHandler::getUserInMemory(const UserOAuth2& userOAuth2) {
  for (auto& u : getUsers()) {
    // A returning identity keeps what is stored, role included.
    if (u.IDOAuth == userOAuth2.ID) return u;
  }
  return addUserInMemory(userOAuth2);
}

std::expected<User, std::string> DataHandler::addUserInMemory(const UserOAuth2& userOAuth2) {
  const std::string adminGroup = platform::env::Get("ADMIN_GROUP");
  const std::string clientGroup = platform::env::Get("CLIENT_GROUP");
  // The last app group in the list decides.
  std::string role;
  for (const auto& g : userOAuth2.Groups) {
    if (g.empty()) continue;
    if (g == adminGroup) {
      role = "ADMIN";
    } else if (g == clientGroup) {
      role = "CLIENT";
    }
  }
  if (role.empty()) return std::unexpected(std::string("user not in an app group"));

  User user;
  user.IDOAuth = userOAuth2.ID;
  user.Login = userOAuth2.Login;
  user.DisplayName = userOAuth2.DisplayName;
  user.Role = role;
  user.Name = userOAuth2.Name;
  user.Surname = userOAuth2.Surname;

  std::vector<User> fileUsers;
  if (!common::Load(UsersFile, fileUsers)) return std::unexpected(std::string("Error on loading user"));
  // The file may reserve numbers; the store knows which ones it has handed out.
  std::int64_t fileNext = 1;
  for (const auto& f : fileUsers) {
    if (f.ID >= fileNext) fileNext = f.ID + 1;
  }

  std::expected<User, std::string> result = std::unexpected(std::string());
  if (!http::RunBlocking([&] { result = storeNewUser(*this, user, fileNext); })) {
    return std::unexpected(std::string(storeBusy));
  }
  return result;
}

namespace detail {

bool sealSignIn(http::ResponseWriter& w, const std::expected<User, std::string>& user, const std::string& hostname) {
  if (!user && user.error() == storeBusy) {
    http::ServiceUnavailable(w);
    return false;
  }
  if (!user) {
    http::Error(w, user.error(), http::StatusBadRequest);
    return false;
  }
  auto xsrf = common::GenerateRandomString(16);
  if (!xsrf) {
    http::Error(w, "error generating XSRF Token", http::StatusInternalServerError);
    return false;
  }
  TokenData data;
  static_cast<User&>(data) = *user;
  data.XSRFToken = *xsrf;
  tokens::Manager.StoreData(data, hostname, authCookie, authLifetime, w);
  return true;
}

}  // namespace detail

}  // namespace tessera::auth
