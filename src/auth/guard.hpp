#pragma once

#include <expected>
#include <string>
#include <tuple>
#include <vector>

#include "auth/user.hpp"
#include "platform/http/response.hpp"

namespace tessera::auth {

// The identity carried by the "auth_token" cookie and by share tokens, and
// the answer of WhoAmI.
struct TokenData : User {
  std::string URL;  // when set, the one "host/escaped-path" the token opens
  bool ReadOnly = false;
  std::string SharingUserLogin;
  std::string XSRFToken;

  static constexpr auto JsonFields() {
    using namespace platform::json;
    return std::tuple_cat(
        User::JsonFields(),
        Fields(Field("url", &TokenData::URL, OmitEmpty), Field("readonly", &TokenData::ReadOnly, OmitEmpty),
               Field("sharinguserlogin", &TokenData::SharingUserLogin, OmitEmpty),
               Field("xsrftoken", &TokenData::XSRFToken, OmitEmpty)));
  }
  bool operator==(const TokenData&) const = default;
};

// The access guard in front of protected handlers: opens the caller's token,
// checks XSRF, role, URL restriction and read-only flag, marks
// administrators, and passes a copy of the TokenData in the request context.
platform::http::Handler ValidateAuthMiddleware(platform::http::Handler next,
                                               std::vector<std::string> allowedRoles, bool checkXSRF);

// Succeeds when allowedRoles holds "*" or the token's (non-empty) role.
std::expected<void, std::string> checkUserHasRole(const TokenData& token,
                                                  const std::vector<std::string>& allowedRoles);

// The TokenData the guard stored for this request.
std::expected<TokenData, std::string> GetTokenData(const platform::http::Request& r);

// Answers the caller's TokenData as JSON.
platform::http::Handler WhoAmI();

}  // namespace tessera::auth
