#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "platform/json/json.hpp"

namespace tessera::auth {

// The identity provider's user-info answer.
struct UserOAuth2 {
  std::string ID;
  std::string Login;
  std::string DisplayName;
  std::vector<std::string> Groups;
  bool IsAdmin = false;  // read, but roles come from the groups
  std::string Name;
  std::string Surname;

  static constexpr auto JsonFields() {
    using namespace platform::json;
    return Fields(Field("id", &UserOAuth2::ID), Field("login", &UserOAuth2::Login),
                  Field("displayName", &UserOAuth2::DisplayName), Field("memberOf", &UserOAuth2::Groups),
                  Field("isAdmin", &UserOAuth2::IsAdmin), Field("name", &UserOAuth2::Name),
                  Field("surname", &UserOAuth2::Surname));
  }
};

// The users file, read only to number new users; replaceable for tests.
extern std::string UsersFile;

// Time limit of the user-info request.
inline constexpr std::chrono::seconds UserInfoTimeout{30};
// At most this much of a user-info answer is read.
inline constexpr std::size_t MaxUserInfoBytes = 1 << 20;

// "CN=ADMINS,OU=Groups" -> "ADMINS": the first element of a distinguished
// name, without its "CN=".
std::string normalizeGroup(const std::string& group);

}  // namespace tessera::auth
