#include "auth/manager.hpp"

#include <cstdlib>

#include "auth/oidc_login.hpp"
#include "platform/oauth2/oauth2.hpp"

namespace tessera::auth {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v == nullptr ? std::string{} : std::string(v);
}

}  // namespace

Manager NewManager() {
  auto cfg = std::make_shared<platform::oauth2::Config>();
  cfg->RedirectURL = env("REDIRECT_URL");
  cfg->ClientID = env("CLIENT_ID");
  cfg->ClientSecret = env("CLIENT_SECRET");
  cfg->Endpoint.AuthURL = env("AUTH_URL");
  cfg->Endpoint.TokenURL = env("TOKEN_URL");
  cfg->Scopes = {"login", "memberOf", "displayName", "email"};
  Manager m;
  m.Hostname = env("HOSTNAME");
  m.UserInfoURL = env("USERINFO_URL");
  m.Config = std::move(cfg);
  if (auto oidc = OIDCSettingsFromEnv(); !oidc.Issuer.empty())
    m.OIDC = std::make_shared<OIDCProvider>(std::move(oidc));
  return m;
}

}  // namespace tessera::auth
