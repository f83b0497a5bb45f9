/*
 * Gathers the sign-in settings from environment variables when NewManager is called, so later
 * changes to the environment do not reach a Manager already built. Copies of a Manager share one
 * OAuth2 configuration, which is read-only through them.
 */
#include "auth/manager.hpp"

#include "auth/oidc_login.hpp"
#include "platform/env/env.hpp"
#include "platform/oauth2/oauth2.hpp"

namespace tessera::auth {

Manager NewManager() {
  auto cfg = std::make_shared<platform::oauth2::Config>();
  cfg->RedirectURL = platform::env::Get("REDIRECT_URL");
  cfg->ClientID = platform::env::Get("CLIENT_ID");
  cfg->ClientSecret = platform::env::Get("CLIENT_SECRET");
  cfg->Endpoint.AuthURL = platform::env::Get("AUTH_URL");
  cfg->Endpoint.TokenURL = platform::env::Get("TOKEN_URL");
  cfg->Scopes = {"login", "memberOf", "displayName", "email"};
  Manager m;
  m.Hostname = platform::env::Get("HOSTNAME");
  m.UserInfoURL = platform::env::Get("USERINFO_URL");
  m.Config = std::move(cfg);
  // Without an issuer OIDC stays null, so test it before use.
  if (auto oidc = OIDCSettingsFromEnv(); !oidc.Issuer.empty())
    m.OIDC = std::make_shared<OIDCProvider>(std::move(oidc));
  return m;
}

}  // namespace tessera::auth
