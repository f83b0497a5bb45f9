#include <chrono>

#include "auth/guard.hpp"
#include "auth/manager.hpp"
#include "auth/store.hpp"
#include "common/random.hpp"
#include "log/location.hpp"
#include "log/logger.hpp"
#include "obs/counters.hpp"
#include "platform/json/json.hpp"
#include "tokens/tokens.hpp"

namespace tessera::auth {

namespace http = platform::http;

void Manager::HandleInMemoryLogin(http::ResponseWriter& w, http::Request& r) const {
  if (r.Method != "POST") {
    http::Error(w, "method not allowed", http::StatusMethodNotAllowed);
    return;
  }
  obs::SignInAttempt attempt(obs::SignInMethod::Password);
  User sentUser;
  http::StringBody none("");
  if (auto ok = platform::json::Decode(r.Body ? *r.Body : none, sentUser); !ok) {
    http::Error(w, ok.error().message, http::StatusBadRequest);
    return;
  }
  DataHandler dh = NewDataHandler();
  auto user = dh.MatchUser(sentUser);
  if (!user) {
    http::Error(w, user.error(), http::StatusForbidden);
    const std::string location = log::GetCityAndCountryFromRequest(r);
    log::Logger.Printf("| {} | Login failure | {} | {}", sentUser.Login, r.RemoteAddr, location);
    return;
  }
  auto xsrfToken = common::GenerateRandomString(16);
  if (!xsrfToken) {
    http::Error(w, "error generating XSRF Token", http::StatusInternalServerError);
    return;
  }
  // Only what the guard needs: the hash and the descriptive members stay here.
  TokenData tokenData;
  tokenData.ID = user->ID;
  tokenData.Login = user->Login;
  tokenData.Role = user->Role;
  tokenData.XSRFToken = std::move(*xsrfToken);
  tokens::Manager.StoreData(tokenData, Hostname, "auth_token", std::chrono::hours(24), w);
  const std::string location = log::GetCityAndCountryFromRequest(r);
  log::Logger.Printf("| {} ({} {}) | Login success | {} | {}", user->Login, user->Name, user->Surname,
                     r.RemoteAddr, location);
  attempt.Succeeded();
}

}  // namespace tessera::auth
