#pragma once

#include <memory>
#include <string>

#include "platform/http/response.hpp"

namespace tessera::platform::oauth2 {
struct Config;
}

namespace tessera::auth {

class OIDCProvider;

// The sign-in settings, built once from the environment; its methods are the
// sign-in and sign-out handlers.
struct Manager {
  std::shared_ptr<const platform::oauth2::Config> Config;
  std::string Hostname;
  std::string UserInfoURL;
  // Set with OIDC_ISSUER: sign-in speaks OpenID Connect to that provider.
  std::shared_ptr<OIDCProvider> OIDC;

  void HandleOAuth2Login(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // The callback handler keeps its own copy of the manager.
  [[nodiscard]] platform::http::Handler HandleOAuth2Callback() const;
  void HandleLogout(platform::http::ResponseWriter& w, platform::http::Request& r) const;
  // Local sign-in with login and password.
  void HandleInMemoryLogin(platform::http::ResponseWriter& w, platform::http::Request& r) const;
};

Manager NewManager();

}  // namespace tessera::auth
