#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/header.hpp"

namespace http = tessera::platform::http;

namespace {

TEST(CanonicalHeaderKey, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x-xsrf-token", "X-Xsrf-Token"},   {"CONTENT-TYPE", "Content-Type"}, {"etag", "Etag"},
      {"-x-", "-X-"},                      {"a--b", "A--B"},                 {"", ""},
      // Names outside the token set stay as they came.
      {"bad name", "bad name"},            {"x:y", "x:y"},                   {"caf\xc3\xa9", "caf\xc3\xa9"},
      // Canonical already, canonical up to a byte that needs changing, and a
      // bad byte before or after one that was changed.
      {"X-Content-Type-Options", "X-Content-Type-Options"}, {"Content-type", "Content-Type"},
      {"Content Type", "Content Type"},     {"content type", "content type"}, {"Strict-Transport-security", "Strict-Transport-Security"},
      // Alike in length and in their first, middle and last bytes, and names
      // that differ only in case: each still gets its own key.
      {"xabcx", "Xabcx"},                   {"xbbax", "Xbbax"},               {"x-ab-cx", "X-Ab-Cx"},
      {"X-AB-CX", "X-Ab-Cx"},               {"x-ab cx", "x-ab cx"},           {std::string(41, 'a'), "A" + std::string(40, 'a')},
  };
  // Twice over: the second time the names come again.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& [in, want] : cases) EXPECT_EQ(http::CanonicalHeaderKey(in), want) << in << " pass " << pass;
  }
}

TEST(Header, OrderAndCase) {
  http::Header h;
  h.Set("content-type", "text/plain");
  h.Add("Set-Cookie", "a=1");
  h.Add("set-cookie", "b=2");
  h.Set("X-Frame-Options", "DENY");

  EXPECT_EQ(h.Get("CONTENT-TYPE"), "text/plain");
  EXPECT_EQ(h.Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
  EXPECT_EQ(h.Get("Missing"), "");
  // Get answers "" for a missing name, so Find's null is what tells absent from empty.
  EXPECT_EQ(h.Find("missing"), nullptr);

  // Set replaces every value of a name and keeps the first one's place.
  h.Set("SET-COOKIE", "c=3");
  // Four fields become three: both cookies give way to one, still ahead of X-Frame-Options.
  ASSERT_EQ(h.Fields().size(), 3u);
  EXPECT_EQ(h.Fields()[0], (http::Header::Field{"Content-Type", "text/plain"}));
  EXPECT_EQ(h.Fields()[1], (http::Header::Field{"Set-Cookie", "c=3"}));
  EXPECT_EQ(h.Fields()[2], (http::Header::Field{"X-Frame-Options", "DENY"}));

  h.Del("set-cookie");
  EXPECT_FALSE(h.Has("Set-Cookie"));
  EXPECT_EQ(h.Fields().size(), 2u);
  h.Clear();
  EXPECT_TRUE(h.Empty());
}

}  // namespace
