#pragma once

// Sign-in through a standard OpenID Connect provider, chosen by OIDC_ISSUER.

#include <boost/json.hpp>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "auth/oauth2_login.hpp"
#include "platform/http/response.hpp"
#include "platform/oauth2/oauth2.hpp"
#include "platform/oauth2/oidc.hpp"

namespace tessera::auth {

struct Manager;

// OIDCSettings is what the environment says about the provider.
struct OIDCSettings {
  std::string Issuer;                    // OIDC_ISSUER
  std::string ClientID;                  // CLIENT_ID
  std::string ClientSecret;              // CLIENT_SECRET
  std::string RedirectURL;               // REDIRECT_URL
  std::vector<std::string> ExtraScopes;  // OIDC_EXTRA_SCOPES, split on blanks and commas
  std::string GroupsClaim = "groups";    // OIDC_GROUPS_CLAIM
  // AUTH_URL, TOKEN_URL, USERINFO_URL: when set, they win over discovery.
  std::string AuthURL;
  std::string TokenURL;
  std::string UserInfoURL;
};

// OIDCSettingsFromEnv reads the settings; Issuer stays empty without OIDC_ISSUER.
OIDCSettings OIDCSettingsFromEnv();

// OIDCProvider is the provider as discovery found it. Discovery runs once at
// construction; while it fails it is retried in the background, and
// sign-ins fail until it succeeds.
class OIDCProvider {
 public:
  // Ready is everything a sign-in needs once discovery has succeeded.
  struct Ready {
    platform::oauth2::ProviderMetadata Metadata;
    platform::oauth2::Config Client;
    platform::oauth2::IDTokenVerifier Verifier;
    std::string UserInfoURL;
  };

  explicit OIDCProvider(OIDCSettings settings);
  ~OIDCProvider();
  OIDCProvider(const OIDCProvider&) = delete;
  OIDCProvider& operator=(const OIDCProvider&) = delete;

  [[nodiscard]] const OIDCSettings& Settings() const { return settings_; }
  // Current is null until discovery has succeeded.
  [[nodiscard]] std::shared_ptr<const Ready> Current() const;
  // LastError is why discovery has not succeeded yet.
  [[nodiscard]] std::string LastError() const;

 private:
  bool discover();
  void retryLoop();

  const OIDCSettings settings_;
  mutable std::mutex mu_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::shared_ptr<const Ready> ready_;
  std::string lastError_;
  std::thread retry_;
};

// UserFromClaims maps the claims of a verified ID token, merged with the
// user-info answer, to the record the user store knows.
UserOAuth2 UserFromClaims(const boost::json::object& claims, const std::string& groupsClaim);

// oidcGroupName reduces a group to the name that ADMIN_GROUP and CLIENT_GROUP
// are matched with: a path ("/staff/ADMINS") gives its last segment, a
// distinguished name its first element.
std::string oidcGroupName(const std::string& group);

namespace detail {
void oidcLogin(const Manager& m, platform::http::ResponseWriter& w, platform::http::Request& r);
void oidcCallback(const Manager& m, platform::http::ResponseWriter& w, platform::http::Request& r);
void oidcLogout(const Manager& m, platform::http::ResponseWriter& w, platform::http::Request& r);
}  // namespace detail

}  // namespace tessera::auth
