#include <chrono>

#include "auth/guard.hpp"
#include "auth/manager.hpp"
#include "auth/store.hpp"
#include "auth/throttle.hpp"
#include "common/random.hpp"
#include "log/location.hpp"
#include "log/logger.hpp"
#include "obs/counters.hpp"
#include "platform/http/lane.hpp"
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
  auto body = http::ReadBody(r);
  if (!body) {
    http::RefuseBody(w, r, body.error());
    return;
  }
  User sentUser;
  if (auto ok = platform::json::Unmarshal(*body, sentUser, platform::json::RequestLimits); !ok) {
    http::Error(w, ok.error().message,
                ok.error().kind == platform::json::Error::Kind::Limit ? http::StatusRequestEntityTooLarge
                                                                      : http::StatusBadRequest);
    return;
  }
  // Guessing is throttled before any hash is computed; administrators too.
  Throttle& throttle = SignInThrottle();
  const std::string_view address = ClientAddress(r.RemoteAddr);
  if (const auto wait = throttle.Check(address, sentUser.Login); wait.count() > 0) {
    w.Header().Set("Retry-After", std::to_string(wait.count()));
    http::Error(w, "too many failed sign-ins, try again later", http::StatusTooManyRequests);
    log::Logger.Printf("| {} | Login throttled | {}", sentUser.Login, r.RemoteAddr);
    return;
  }
  std::expected<User, std::string> user = std::unexpected(std::string());
  std::string location;
  // The store and the hash comparison block for tens of milliseconds; the
  // client's location comes in the same turn on the lane, so that a sign-in
  // never queues twice behind a burst of others.
  if (!http::RunBlocking([&] {
        user = NewDataHandler().MatchUser(sentUser);
        location = log::GetCityAndCountryFromRequest(r);
      })) {
    http::ServiceUnavailable(w);
    return;
  }
  if (!user) {
    throttle.Failure(address, sentUser.Login);
    http::Error(w, user.error(), http::StatusForbidden);
    log::Logger.Printf("| {} | Login failure | {} | {}", sentUser.Login, r.RemoteAddr, location);
    return;
  }
  throttle.Success(sentUser.Login);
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
  log::Logger.Printf("| {} ({} {}) | Login success | {} | {}", user->Login, user->Name, user->Surname,
                     r.RemoteAddr, location);
  attempt.Succeeded();
}

}  // namespace tessera::auth
