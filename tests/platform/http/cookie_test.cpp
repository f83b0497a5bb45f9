/*
 * Checks how cookies are written to and read from HTTP headers. Tables pair a cookie or a domain
 * with the exact text or verdict expected, so a change in attribute order, quoting or the dropping
 * of bad parts shows up as a difference in a string. The reading test parses two Cookie headers
 * and then looks up single names in a request that carries the same headers. The last test goes
 * through SetCookie into a recorder to see which header lines a handler sends.
 */
#include "platform/http/cookie.hpp"

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"

namespace http = tessera::platform::http;
using namespace std::chrono;

namespace {

TEST(Cookie, String) {
  const auto when = system_clock::time_point(seconds(1700000000));
  struct Case {
    const char* name;
    // Filled by position, so every row depends on the order of the fields. Fields left off the end
    // of a row keep their defaults, for which the rows expect no attribute.
    http::Cookie c;
    std::string want;
  };
  using SS = http::Cookie::SameSiteMode;
  // Max-Age has three cases: 60 is written as it is, 0 writes no attribute, and -1 is written as
  // Max-Age=0. A bad name gives an empty string, while bad bytes in a value are just left out: the
  // quote, semicolon, backslash and control byte go, which leaves abcd.
  const std::vector<Case> cases = {
      {"all attributes in order",
       {"n", "v", "/p", "example.com", when, 60, true, true, SS::Strict},
       "n=v; Path=/p; Domain=example.com; Expires=Tue, 14 Nov 2023 22:13:20 GMT; Max-Age=60; HttpOnly; "
       "Secure; "
       "SameSite=Strict"},
      {"deletion",
       {"n", "", "", "example.com", std::nullopt, -1, false, false, SS::Default},
       "n=; Domain=example.com; Max-Age=0"},
      {"SameSite None", {"n", "v", "", "", std::nullopt, 0, false, false, SS::None}, "n=v; SameSite=None"},
      {"invalid name", {"a b", "v"}, ""},
      {"empty name", {"", "v"}, ""},
      {"value with blank is quoted", {"n", "a b"}, "n=\"a b\""},
      {"value with comma is quoted", {"n", "a,b"}, "n=\"a,b\""},
      {"invalid value bytes dropped", {"n", "a\"b;c\\d\x01"}, "n=abcd"},
      {"path sanitised", {"n", "v", "/a;b"}, "n=v; Path=/ab"},
      {"domain with port dropped", {"n", "v", "", "example.com:443"}, "n=v"},
      {"leading dot dropped", {"n", "v", "", ".example.com"}, "n=v; Domain=example.com"},
      {"IPv4 domain", {"n", "v", "", "10.0.0.1"}, "n=v; Domain=10.0.0.1"},
      {"IPv6 domain dropped", {"n", "v", "", "::1"}, "n=v"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.c.String(), c.want) << c.name;
}

TEST(Cookie, DomainRule) {
  const std::string label63(63, 'a');
  struct Case {
    std::string in;
    bool want;
  };
  // The two long rows sit on either side of the length limit. Four labels of 63 and three dots
  // make 255 characters, which pass; three labels with their dots, 62 letters and ".b" make 192 +
  // 62 + 2 = 256, which fail.
  const std::vector<Case> cases = {
      {"example.com", true},
      {"localhost", true},
      {"a-b.example.com", true},
      {".example.com", true},
      {"example.com.", true},
      {"x1", true},
      {std::string(63, 'a') + ".com", true},
      {std::string(64, 'a') + ".com", false},
      {"", false},
      {".", false},
      {"..example.com", false},
      {"-a.com", false},
      {"a-.com", false},
      {"a..b", false},
      {"a_b.com", false},
      {"example.com:8080", false},
      {"123.456", false},  // digits only: an address, not a name
      {"1.2.3.4", false},  // IPv4 is allowed as a cookie domain, not as a name
      {label63 + "." + label63 + "." + label63 + "." + label63, true},  // 255 characters
      {label63 + "." + label63 + "." + label63 + "." + std::string(62, 'a') + ".b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(http::IsCookieDomainName(c.in), c.want) << c.in;

  // Addresses are tested through String because IsCookieDomainName refuses them. A refused domain
  // leaves plain n=v, so the comparison below yields false.
  for (const auto& [in, ok] : std::vector<std::pair<std::string, bool>>{{"1.2.3.4", true},
                                                                        {"255.255.255.255", true},
                                                                        {"256.1.1.1", false},
                                                                        {"01.2.3.4", false},
                                                                        {"1.2.3", false},
                                                                        {"1.2.3.4.5", false},
                                                                        {"1.2.3.", false}}) {
    http::Cookie c{"n", "v", "", in};
    EXPECT_EQ(c.String() == "n=v; Domain=" + in, ok) << in;
  }
}

TEST(Cookie, Reading) {
  http::Header h;
  // The empty element between the two semicolons, the name with a blank, the value with a stray
  // quote and the element without a name are all skipped. An empty value is kept, as d shows.
  h.Add("Cookie", " a=1; b=\"quoted\";; bad name=x; c=in\"valid; =empty; d=; a=2 ");
  h.Add("Cookie", "e=3");
  struct Want {
    std::string name, value;
  };
  const auto all = http::ReadCookies(h);
  const std::vector<Want> want = {{"a", "1"}, {"b", "quoted"}, {"d", ""}, {"a", "2"}, {"e", "3"}};
  // Fatal on a mismatch, because the loop indexes both lists by the same i.
  ASSERT_EQ(all.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(all[i].Name, want[i].name) << i;
    EXPECT_EQ(all[i].Value, want[i].value) << i;
  }
  EXPECT_EQ(http::ReadCookies(h, "a").size(), 2u);

  auto r = http::NewRequest("GET", "/");
  r.Header = h;
  EXPECT_EQ(http::GetCookie(r, "a")->Value, "1") << "the first cookie of the name";
  EXPECT_EQ(http::GetCookie(r, "d")->Value, "");
  EXPECT_FALSE(http::GetCookie(r, "c")) << "an invalid value is skipped";
  EXPECT_FALSE(http::GetCookie(r, "zz"));
}

TEST(Cookie, SetCookieAppends) {
  http::ResponseRecorder w;
  http::SetCookie(w, {"a", "1"});
  http::SetCookie(w, {"bad name", "1"});
  http::SetCookie(w, {"b", "2"});
  // The cookie with the bad name adds no line at all, not even an empty one.
  EXPECT_EQ(w.Header().Values("Set-Cookie"), (std::vector<std::string>{"a=1", "b=2"}));
}

}  // namespace
