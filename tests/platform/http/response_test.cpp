/*
 * Exercises the helpers that handlers use to build answers, along with the header, URL and
 * sniffing functions beneath them. No socket is involved: a Request comes from NewRequest, and a
 * ResponseRecorder takes the place of the connection and keeps the status, header and body for
 * inspection. Most cases are tables whose rows carry a name or their own input as the failure
 * message.
 */
#include "platform/http/response.hpp"

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"
#include "platform/http/sniff.hpp"
#include "platform/http/url.hpp"

namespace tessera::platform::http {
namespace {

TEST(Redirect, ResolvesRelativeTargetsAgainstTheRequestPath) {
  struct Case {
    std::string name, method, requestPath, target, wantLocation;
  };
  // A relative target is joined to the directory of the request path and then cleaned. For
  // "/a/b/c" the directory is "/a/b/", so "../d/" becomes "/a/b/../d/" and then "/a/d/", with the
  // final slash kept. For "/auth" the directory is "/", which is why a bare query gives
  // "/?state=s&code=c".
  const std::vector<Case> cases = {
      {"absolute URL unchanged", "GET", "/auth", "https://idp.example/cb?x=1", "https://idp.example/cb?x=1"},
      {"query alone resolves to the directory", "GET", "/auth", "?state=s&code=c", "/?state=s&code=c"},
      {"empty target is the directory", "GET", "/Logout", "", "/"},
      {"relative name", "GET", "/a/b", "c", "/a/c"},
      {"dot-dot cleaned", "GET", "/a/b/c", "../d/", "/a/d/"},
      {"rooted path kept", "GET", "/x", "/", "/"},
      {"scheme-relative host kept", "GET", "/x", "//other.example/p", "//other.example/p"},
  };
  for (const auto& c : cases) {
    Request r = NewRequest(c.method, c.requestPath);
    ResponseRecorder w;
    Redirect(w, r, c.target, 307);
    EXPECT_EQ(w.Code, 307) << c.name;
    EXPECT_EQ(w.Header().Get("Location"), c.wantLocation) << c.name;
  }
}

TEST(Redirect, BodyAndContentTypeByMethod) {
  struct Case {
    std::string method;
    std::string wantType;
    bool wantBody;
  };
  // GET gets the type and a short HTML link, HEAD gets the type without the link, and POST gets
  // neither.
  for (const auto& c : std::vector<Case>{{"GET", "text/html; charset=utf-8", true},
                                         {"HEAD", "text/html; charset=utf-8", false},
                                         {"POST", "", false}}) {
    Request r = NewRequest(c.method, "/a");
    ResponseRecorder w;
    // The angle brackets in the target show that the link is escaped for HTML: "<y>" must appear
    // as "&lt;y&gt;" in the body.
    Redirect(w, r, "/b?x=<y>", 302);
    EXPECT_EQ(w.Header().Get("Content-Type"), c.wantType) << c.method;
    if (c.wantBody) {
      EXPECT_EQ(w.Body, "<a href=\"/b?x=&lt;y&gt;\">Found</a>.\n\n") << c.method;
    } else {
      EXPECT_EQ(w.Body, "") << c.method;
    }
  }
}

TEST(Error, PlainTextAnswer) {
  ResponseRecorder w;
  // A length set earlier for some other body would be wrong for the error text, so Error has to
  // drop it.
  w.Header().Set("Content-Length", "99");
  Error(w, "user not found", 403);
  EXPECT_EQ(w.Code, 403);
  // Error adds the newline itself; the message was passed without one.
  EXPECT_EQ(w.Body, "user not found\n");
  EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
  EXPECT_FALSE(w.Header().Has("Content-Length"));
}

TEST(StripPrefix, RemovesPrefixOrAnswersNotFound) {
  std::string seen;
  // The handler captures seen by reference, so seen must outlive h. It records the path after the
  // prefix is gone and shows that the query is untouched.
  Handler h = StripPrefix("/api/common", [&](ResponseWriter&, Request& r) { seen = r.Url.Path + "?" + r.Url.RawQuery; });
  {
    Request r = NewRequest("GET", "/api/common/Share?a=b");
    ResponseRecorder w;
    h(w, r);
    EXPECT_EQ(seen, "/Share?a=b");
  }
  {
    Request r = NewRequest("GET", "/elsewhere");
    ResponseRecorder w;
    h(w, r);
    // A path without the prefix is answered with 404 instead of being passed on unshortened.
    EXPECT_EQ(w.Code, 404);
  }
}

TEST(Sniff, CommonBodies) {
  // The row with a leading zero byte gives its length explicitly, since a string built from a
  // plain literal would end at that byte and be empty.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"id\":1}\n", "text/plain; charset=utf-8"},
      {"[]\n", "text/plain; charset=utf-8"},
      {"Logout OK", "text/plain; charset=utf-8"},
      {"  <!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"<p>hi</p>", "text/html; charset=utf-8"},
      {"<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"\x89PNG\r\n\x1a\nrest", "image/png"},
      {std::string("\x00\x01\x02", 3), "application/octet-stream"},
      {"%PDF-1.7", "application/pdf"},
  };
  for (const auto& [body, want] : cases) EXPECT_EQ(DetectContentType(body), want) << body;
}

TEST(Header, CanonicalNamesAndCaseInsensitiveLookup) {
  EXPECT_EQ(CanonicalHeaderKey("x-xsrf-token"), "X-Xsrf-Token");
  EXPECT_EQ(CanonicalHeaderKey("XSRF-TOKEN"), "Xsrf-Token");
  // A name with a blank in it can't be a valid field name, so it comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("bad header"), "bad header");
  Header h;
  h.Add("set-cookie", "a=1");
  h.Add("Set-Cookie", "b=2");
  h.Set("content-type", "text/plain");
  EXPECT_EQ(h.Values("SET-COOKIE"), (std::vector<std::string>{"a=1", "b=2"}));
  // Set replaces both earlier cookies with one value, whereas Add had appended under the same
  // canonical name.
  h.Set("Set-Cookie", "c=3");
  EXPECT_EQ(h.Values("set-cookie"), (std::vector<std::string>{"c=3"}));
  EXPECT_EQ(h.Fields().front().first, "Set-Cookie");  // Set keeps the field's place
}

TEST(URL, CleanPathAndEscaping) {
  // A trailing slash survives cleaning only if the input ends in one: "/a/b/.." gives "/a", but
  // "/a/b/../" gives "/a/". Going above the root stays at "/".
  const std::vector<std::pair<std::string, std::string>> clean = {
      {"", "/"}, {"/", "/"}, {"a", "/a"}, {"/a/../b", "/b"}, {"/a/./b/", "/a/b/"}, {"//a//b", "/a/b"},
      {"/..", "/"}, {"/a/b/..", "/a"}, {"/a/b/../", "/a/"}};
  for (const auto& [in, want] : clean) EXPECT_EQ(CleanPath(in), want) << in;

  // Decoding turns "%2F" into a plain slash, so Path alone can't tell "c%2Fd" from "c/d".
  // EscapedPath keeps that difference.
  auto u = ParseRequestURI("/a%20b/c%2Fd?x=1+2&y=%41");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->Path, "/a b/c/d");
  EXPECT_EQ(u->EscapedPath(), "/a%20b/c%2Fd");
  // In a query a plus sign stands for a blank, so "1+2" reads as "1 2".
  EXPECT_EQ(u->Query().Get("x"), "1 2");
  EXPECT_EQ(u->Query().Get("y"), "A");
  EXPECT_FALSE(ParseRequestURI("/bad%zz"));
  EXPECT_FALSE(ParseRequestURI("relative"));
  // Blanks become plus signs, the slash is escaped, and "é" is escaped byte by byte as its two
  // UTF-8 bytes C3 A9.
  EXPECT_EQ(QueryEscape("login memberOf/é"), "login+memberOf%2F%C3%A9");
}

}  // namespace
}  // namespace tessera::platform::http
