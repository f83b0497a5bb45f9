/*
 * Turns identity claims into user records and checks the result against tables of cases. One table
 * feeds single strings to oidcGroupName; the other parses JSON text and gives UserFromClaims the
 * object together with the name of the claim that lists the groups.
 */
#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>

#include "auth/oidc_login.hpp"

namespace tessera::auth {
namespace {

namespace bj = boost::json;

// A leading slash marks a path, whose last segment is the name, so "/staff/" ends in an empty one.
// A leading upper-case "CN=" gives the value up to the comma; "cn=ADMINS" stays whole because the
// prefix is case-sensitive.
TEST(OIDCClaims, GroupNames) {
  struct Case {
    std::string group;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"ADMINS", "ADMINS"},
      {"/ADMINS", "ADMINS"},
      {"/staff/ADMINS", "ADMINS"},
      {"/staff/", ""},
      {"CN=ADMINS,OU=Groups,DC=example", "ADMINS"},
      {"cn=ADMINS", "cn=ADMINS"},
      {"staff/ADMINS", "staff/ADMINS"},  // a path starts at the root
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(oidcGroupName(c.group), c.want) << c.group;
}

TEST(OIDCClaims, MapToTheUserRecord) {
  struct Case {
    std::string name;
    std::string claims;
    std::string groupsClaim;
    // id, login, display name, name, surname
    std::array<std::string, 5> want;
    // Names in claim order, with elements that are not text dropped: ["B",7,"C"] gives B and C.
    std::vector<std::string> wantGroups;
  };
  const std::vector<Case> cases = {
      {"standard claims",
       R"({"sub":"s1","preferred_username":"ann","email":"ann@x","name":"Ann Lee","given_name":"Ann",
           "family_name":"Lee","groups":["/staff/ADMINS","USERS"]})",
       "groups",
       {"s1", "ann", "Ann Lee", "Ann", "Lee"},
       {"ADMINS", "USERS"}},
      {"email when there is no preferred_username",
       R"({"sub":"s2","email":"bo@x"})",
       "groups",
       {"s2", "bo@x", "", "", ""},
       {}},
      {"a single group as text",
       R"({"sub":"s3","groups":"CN=USERS,DC=x"})",
       "groups",
       {"s3", "", "", "", ""},
       {"USERS"}},
      {"another claim names the groups",
       R"({"sub":"s4","groups":["A"],"roles":["B",7,"C"]})",
       "roles",
       {"s4", "", "", "", ""},
       {"B", "C"}},
      {"a dotted path into nested claims",
       R"({"sub":"s5","realm_access":{"roles":["ADMINS"]}})",
       "realm_access.roles",
       {"s5", "", "", "", ""},
       {"ADMINS"}},
      {"a claim whose name has dots",
       R"({"sub":"s6","https://x.example/groups":["USERS"]})",
       "https://x.example/groups",
       {"s6", "", "", "", ""},
       {"USERS"}},
      {"claims of other types are left empty",
       R"({"sub":"s7","name":5,"groups":{"a":1}})",
       "groups",
       {"s7", "", "", "", ""},
       {}},
  };
  for (const auto& c : cases) {
    // The parsed value is gone after this statement, so the record must own its texts.
    const UserOAuth2 got = UserFromClaims(bj::parse(c.claims).as_object(), c.groupsClaim);
    // The extra parentheses keep the commas between the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::array<std::string, 5>{got.ID, got.Login, got.DisplayName, got.Name, got.Surname}), c.want)
        << c.name;
    EXPECT_EQ(got.Groups, c.wantGroups) << c.name;
  }
}

}  // namespace
}  // namespace tessera::auth
