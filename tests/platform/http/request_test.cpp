/*
 * Checks how form values are gathered from the query and the body of a request. Requests are built
 * in memory with NewRequest, given a Content-Type where needed, and then asked through FormValue
 * or Form. The second test covers repeated calls on one request, whose body can be read just once.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/request.hpp"

namespace http = tessera::platform::http;

namespace {

TEST(RequestForm, BodyAndQuery) {
  struct Case {
    std::string name, method, target, contentType, body, key, want;
  };
  const std::vector<Case> cases = {
      {"query only", "GET", "/?a=1", "", "", "a", "1"},
      {"posted form", "POST", "/", "application/x-www-form-urlencoded", "a=x+y", "a", "x y"},
      {"body wins over query", "POST", "/?a=q", "application/x-www-form-urlencoded", "a=b", "a", "b"},
      {"query kept beside body", "PUT", "/?q=1", "application/x-www-form-urlencoded", "a=b", "q", "1"},
      {"parameters after the type", "PATCH", "/", "application/x-www-form-urlencoded ; charset=utf-8", "a=1",
       "a", "1"},
      {"type compares ignoring case", "POST", "/", "Application/X-WWW-Form-URLEncoded", "a=1", "a", "1"},
      {"other types leave the body alone", "POST", "/", "application/json", "a=1", "a", ""},
      {"GET bodies are not forms", "GET", "/", "application/x-www-form-urlencoded", "a=1", "a", ""},
  };
  for (const auto& c : cases) {
    auto r = http::NewRequest(c.method, c.target, c.body);
    // Rows without a type leave the field out altogether instead of setting it to an empty value.
    if (!c.contentType.empty()) r.Header.Set("Content-Type", c.contentType);
    EXPECT_EQ(r.FormValue(c.key), c.want) << c.name;
  }
}

TEST(RequestForm, ReadsTheBodyOnce) {
  auto r = http::NewRequest("POST", "/", "a=1&a=2");
  r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  // This first call consumes the body. Both values of the repeated key are kept in order, while
  // FormValue below returns the first of them.
  EXPECT_EQ(r.Form().All("a"), (std::vector<std::string>{"1", "2"}));
  // The body is spent, yet later calls see the same values.
  EXPECT_EQ(r.FormValue("a"), "1");
  EXPECT_EQ(r.Form().All("a").size(), 2u);
}

}  // namespace
