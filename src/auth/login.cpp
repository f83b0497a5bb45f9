#include <chrono>

#include "auth/blocking.hpp"
#include "auth/guard.hpp"
#include "auth/manager.hpp"
#include "auth/store.hpp"
#include "common/random.hpp"
#include "log/location.hpp"
#include "log/logger.hpp"
#include "platform/json/json.hpp"
#include "tokens/tokens.hpp"

namespace tessera::auth {

namespace http = platform::http;

void Manager::HandleInMemoryLogin(http::ResponseWriter& w, http::Request& r) const {
  if (r.Method != "POST") {
    http::Error(w, "method not allowed", http::StatusMethodNotAllowed);
    return;
  }
  User sentUser;
  http::StringBody none("");
  if (auto ok = platform::json::Decode(r.Body ? *r.Body : none, sentUser); !ok) {
    http::Error(w, ok.error().message, http::StatusBadRequest);
    return;
  }
  std::expected<User, std::string> user;
  if (!Blocking(w, [&] { user = NewDataHandler().MatchUser(sentUser); })) return;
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
}

}  // namespace tessera::auth
