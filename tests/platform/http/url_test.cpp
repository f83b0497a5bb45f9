#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/http/url.hpp"

namespace http = tessera::platform::http;

namespace {

// A broken escape fails the whole input: "a%4" gives nullopt, not "a". An empty input succeeds
// with an empty string, which is a different result from nullopt.
TEST(Unescape, Table) {
  struct Case {
    std::string in;
    bool plus;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"a%20b", false, "a b"},
      {"a+b", false, "a+b"},
      {"a+b", true, "a b"},
      {"%2f%2F", false, "//"},
      {"%e2%82%ac", false, "\xe2\x82\xac"},
      {"%00", false, std::string(1, '\0')},
      {"%", false, std::nullopt},
      {"%4", false, std::nullopt},
      {"a%4", false, std::nullopt},
      {"%zz", false, std::nullopt},
      {"%4g", false, std::nullopt},
      {"", false, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(http::Unescape(c.in, c.plus), c.want) << c.in;
}

TEST(Escape, QueryAndPath) {
  struct Case {
    std::string in, query, path;
  };
  // Space, slash and the reserved signs set the two forms apart: "a/b?c" loses its slash to %2F in
  // a query but keeps it in a path. Non-ASCII text is escaped byte by byte.
  const std::vector<Case> cases = {
      {"a b", "a+b", "a%20b"},
      {"a/b?c", "a%2Fb%3Fc", "a/b%3Fc"},
      {"~-._", "~-._", "~-._"},
      {"$&+,:;=@", "%24%26%2B%2C%3A%3B%3D%40", "$&+,:;=@"},
      {"\xc3\xa9", "%C3%A9", "%C3%A9"},
      {"100%", "100%25", "100%25"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::QueryEscape(c.in), c.query) << c.in;
    EXPECT_EQ(http::PathEscape(c.in), c.path) << c.in;
    // Both forms read back to what they came from.
    EXPECT_EQ(http::Unescape(c.query, true), c.in) << c.in;
    // The flag has to match the form: a path keeps '+' as it is, so decoding it with true would
    // turn that '+' into a space.
    EXPECT_EQ(http::Unescape(c.path, false), c.in) << c.in;
  }
}

TEST(ParseQuery, PairsInOrder) {
  struct Case {
    std::string in;
    std::vector<std::pair<std::string, std::string>> want;
  };
  // Empty pieces between separators vanish, but "=v" still counts as a pair with an empty key.
  // Decoding turns '+' into a space and %2B into a plus.
  const std::vector<Case> cases = {
      {"a=1&b=2&a=3", {{"a", "1"}, {"b", "2"}, {"a", "3"}}},
      {"k", {{"k", ""}}},
      {"k=", {{"k", ""}}},
      {"=v", {{"", "v"}}},
      {"a=1&&b=2&", {{"a", "1"}, {"b", "2"}}},
      {"q=a+b%2Bc", {{"q", "a b+c"}}},
      // A pair that does not decode, or holds a semicolon, is left out alone.
      {"bad=%zz&good=1", {{"good", "1"}}},
      {"x=1;y=2&z=3", {{"z", "3"}}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(http::ParseQuery(c.in).Pairs(), c.want) << c.in;
}

TEST(Values, GetSetEncode) {
  http::Values v;
  v.Add("b", "2");
  v.Add("a", "x y");
  v.Add("b", "3");
  EXPECT_EQ(v.Get("b"), "2");
  EXPECT_EQ(v.All("b"), (std::vector<std::string>{"2", "3"}));
  // Get answers "" for an absent key as well as for an empty value; Has tells them apart.
  EXPECT_EQ(v.Get("missing"), "");
  EXPECT_FALSE(v.Has("missing"));
  // Keys sorted, equal keys in the order they were added.
  EXPECT_EQ(v.Encode(), "a=x+y&b=2&b=3");
  // Set drops both earlier values, "2" and "3". The new value consists of separators, so it must
  // be escaped to survive parsing.
  v.Set("b", "&=");
  EXPECT_EQ(v.All("b"), (std::vector<std::string>{"&="}));
  EXPECT_EQ(v.Encode(), "a=x+y&b=%26%3D");
  EXPECT_EQ(http::ParseQuery(v.Encode()).Pairs(), http::ParseQuery("a=x+y&b=%26%3D").Pairs());
}

TEST(ParseRequestURI, Table) {
  struct Case {
    std::string in;
    bool ok;
    std::string scheme, host, path, rawPath, query, requestURI;
  };
  // rawPath is expected where escaping the decoded path would not give the input back: "/a%2Fb"
  // decodes to "/a/b", which would lose the %2F. A '#' starts no fragment here, and a leading "//"
  // names no host.
  const std::vector<Case> cases = {
      {"/", true, "", "", "/", "", "", "/"},
      {"/a%20b?x=1", true, "", "", "/a b", "", "x=1", "/a%20b?x=1"},
      {"/a%2Fb", true, "", "", "/a/b", "/a%2Fb", "", "/a%2Fb"},
      {"/p#frag", true, "", "", "/p#frag", "/p#frag", "", "/p#frag"},
      {"HTTPS://Example.com/x?y", true, "https", "Example.com", "/x", "", "y", "/x?y"},
      {"*", true, "", "", "*", "*", "", "*"},
      {"//evil.example/x", true, "", "", "//evil.example/x", "", "", "//evil.example/x"},
      {"relative", false, "", "", "", "", "", ""},
      {"", false, "", "", "", "", "", ""},
      {"/bad%zz", false, "", "", "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto u = http::ParseRequestURI(c.in);
    // ASSERT leaves the test on a mismatch, so the fields below are read only from a parsed value.
    ASSERT_EQ(u.has_value(), c.ok) << c.in;
    if (!u) continue;
    EXPECT_EQ(u->Scheme, c.scheme) << c.in;
    EXPECT_EQ(u->Host, c.host) << c.in;
    EXPECT_EQ(u->Path, c.path) << c.in;
    EXPECT_EQ(u->RawPath, c.rawPath) << c.in;
    EXPECT_EQ(u->RawQuery, c.query) << c.in;
    EXPECT_EQ(u->RequestURI(), c.requestURI) << c.in;
  }
}

TEST(ParseURL, References) {
  auto u = http::ParseURL("https://idp.example:8443/auth?a=1#top");
  ASSERT_TRUE(u);
  EXPECT_TRUE(u->IsAbs());
  EXPECT_EQ(u->Host, "idp.example:8443");
  EXPECT_EQ(u->Path, "/auth");
  EXPECT_EQ(u->Query().Get("a"), "1");
  EXPECT_EQ(u->Fragment, "top");

  auto rel = http::ParseURL("../x?y=2");
  ASSERT_TRUE(rel);
  EXPECT_FALSE(rel->IsAbs());
  EXPECT_EQ(rel->Path, "../x");
  EXPECT_EQ(rel->RawQuery, "y=2");

  // The same leading "//" that ParseRequestURI keeps in the path introduces a host here.
  auto protocolRelative = http::ParseURL("//cdn.example/lib.js");
  ASSERT_TRUE(protocolRelative);
  EXPECT_EQ(protocolRelative->Host, "cdn.example");
  EXPECT_EQ(protocolRelative->Path, "/lib.js");
}

TEST(CleanPath, Table) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "/"},          {"a/b", "/a/b"},       {"/a//b", "/a/b"},     {"/a/./b", "/a/b"},
      {"/a/../b", "/b"},  {"/../../etc", "/etc"}, {"/a/b/", "/a/b/"},    {"/a/..", "/"},
      {"/a/../", "/"},    {"//", "/"},           {"/.", "/"},           {"/a/b/../../..", "/"},
      // Clean already, and one step from it: each element, and the end.
      {"/", "/"},         {"/a/b", "/a/b"},      {"/.a/b..", "/.a/b.."}, {"/a/", "/a/"},
      {"/a/.", "/a"},     {"/a/..b/", "/a/..b/"}, {"/a/b//", "/a/b/"},   {"/a/./", "/a/"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(http::CleanPath(in), want) << in;
}

}  // namespace
