#pragma once

#include <cstdint>
#include <string>

#include "platform/json/json.hpp"

namespace tessera::auth {

// A user account: its JSON form, and its row in the table "users".
struct User {
  std::int64_t ID = 0;
  std::string IDOAuth;
  std::string Login;
  std::string DisplayName;
  std::string Role;
  bool IsAdmin = false;
  std::string Name;
  std::string Surname;
  std::string PasswordHash;  // never in JSON
  std::string Password;      // input only; never stored or answered

  static constexpr auto JsonFields() {
    using namespace platform::json;
    return Fields(Field("id", &User::ID, OmitEmpty), Field("idOAuth", &User::IDOAuth),
                  Field("login", &User::Login), Field("displayName", &User::DisplayName, OmitEmpty),
                  Field("role", &User::Role), Field("isAdmin", &User::IsAdmin, OmitEmpty),
                  Field("name", &User::Name, OmitEmpty), Field("surname", &User::Surname, OmitEmpty),
                  Field("password", &User::Password, OmitEmpty));
  }
  bool operator==(const User&) const = default;
};

}  // namespace tessera::auth
