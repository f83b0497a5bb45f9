// One table for the request set-up of both protocols: what reaches the
// handler, or the 400 the server answers instead.

#include "platform/http/request_setup.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessera::platform::http::detail {
namespace {

// A row with a non-empty refusal is expected to fail. The fields after refusal have defaults, so
// such a row can stop at its refusal text. Rows are filled by position, so reordering the fields
// would silently change their meaning. version holds the major digit followed by the minor one: 11
// is expected to come out as "HTTP/1.1" and 20 as "HTTP/2.0".
struct Case {
  const char* name;
  bool http2;
  int version;
  std::string target;
  std::string authority;
  std::vector<std::pair<std::string, std::string>> fields;
  // Expected: a refusal text, or the host, path, query, proto and Expect.
  std::string refusal;
  std::string host = {};
  std::string path = {};
  std::string rawQuery = {};
  std::string proto = {};
  bool expectContinue = false;
};

RequestHead headOf(const Case& c) {
  RequestHead h;
  h.http2 = c.http2;
  h.version = c.version;
  h.method = "GET";
  h.target = c.target;
  h.authority = c.authority;
  for (const auto& [k, v] : c.fields) {
    h.header.Add(k, v);
    // The count rises only for the exact spelling "Host", so rows must write it that way. Two such
    // fields give 2, which is what the kTooMany rows depend on.
    if (k == "Host") ++h.hostFields;
  }
  return h;
}

// These texts are compared in full with the error text. Rows with a bad target or path expect the
// bare "400 Bad Request" instead.
const std::string kMissing = "400 Bad Request: missing required Host header";
const std::string kTooMany = "400 Bad Request: too many Host headers";
const std::string kMalformed = "400 Bad Request: malformed Host header";

TEST(RequestSetUp, Table) {
  // For HTTP/2 the authority comes first: an empty one lets Host "h.example" stand in, while
  // "a.example" beside Host "b.example" is refused. Two Host fields are refused even when both say
  // "a".
  const std::vector<Case> cases = {
      {"h1 origin form", false, 11, "/a/b?x=1", "", {{"Host", "example.com:8443"}}, "", "example.com:8443", "/a/b", "x=1", "HTTP/1.1", false},
      {"h1 absolute form names the host", false, 11, "https://other.org/p", "", {{"Host", "example.com"}}, "", "other.org", "/p", "", "HTTP/1.1", false},
      {"h1 missing Host", false, 11, "/", "", {}, kMissing},
      {"h1.0 may omit Host", false, 10, "/", "", {}, "", "", "/", "", "HTTP/1.0", false},
      {"h1 two Host fields", false, 11, "/", "", {{"Host", "a"}, {"Host", "b"}}, kTooMany},
      {"h1 Host with a blank", false, 11, "/", "", {{"Host", "a b"}}, kMalformed},
      {"h1 Host with a slash", false, 11, "/", "", {{"Host", "a/b"}}, kMalformed},
      {"h1 bad target", false, 11, "no-slash", "", {{"Host", "a"}}, "400 Bad Request"},
      {"h1 Expect", false, 11, "/", "", {{"Host", "a"}, {"Expect", "100-Continue"}}, "", "a", "/", "", "HTTP/1.1", true},
      {"h1.0 ignores Expect", false, 10, "/", "", {{"Host", "a"}, {"Expect", "100-continue"}}, "", "a", "/", "", "HTTP/1.0", false},
      {"h2 authority", true, 20, "/x?q=%20", "example.com", {}, "", "example.com", "/x", "q=%20", "HTTP/2.0", false},
      {"h2 Host stands in", true, 20, "/", "", {{"Host", "h.example"}}, "", "h.example", "/", "", "HTTP/2.0", false},
      {"h2 Host agreeing", true, 20, "/", "a.example", {{"Host", "a.example"}}, "", "a.example", "/", "", "HTTP/2.0", false},
      {"h2 Host contradicting", true, 20, "/", "a.example", {{"Host", "b.example"}}, kMalformed},
      {"h2 no host at all", true, 20, "/", "", {}, kMissing},
      {"h2 two Host fields", true, 20, "/", "", {{"Host", "a"}, {"Host", "a"}}, kTooMany},
      {"h2 bad authority", true, 20, "/", "a\"b", {}, kMalformed},
      {"h2 bad path", true, 20, "", "a", {}, "400 Bad Request"},
      {"h2 Expect", true, 20, "/", "a", {{"Expect", "100-continue"}}, "", "a", "/", "", "HTTP/2.0", true},
  };
  for (const auto& c : cases) {
    // A fresh Request for each row keeps values set by an earlier row from satisfying a later one.
    Request r;
    auto got = SetUpRequest(headOf(c), r);
    if (!c.refusal.empty()) {
      // The assertion has to stop the test here, because error() may be read only when there is no
      // value.
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().status, 400) << c.name;
      EXPECT_EQ(got.error().text, c.refusal) << c.name;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
    EXPECT_EQ(r.Host, c.host) << c.name;
    EXPECT_EQ(r.Url.Path, c.path) << c.name;
    EXPECT_EQ(r.Url.RawQuery, c.rawQuery) << c.name;
    EXPECT_EQ(r.Proto, c.proto) << c.name;
    EXPECT_EQ(got->expectContinue, c.expectContinue) << c.name;
    EXPECT_TRUE(r.Url.Host.empty() && r.Url.Scheme.empty()) << c.name << ": the URL keeps no host of its own";
    EXPECT_EQ(r.Method, "GET") << c.name;
    // RequestURI is the target as it arrived, query and scheme included, unlike the split parts
    // above.
    EXPECT_EQ(r.RequestURI, c.target) << c.name;
  }
}

TEST(RequestSetUp, Deadlines) {
  // The start time is taken once and passed in, so the differences below are exact and don't
  // depend on how long the test runs.
  const auto t = Clock::now();
  struct D {
    int read, write;
  };
  for (const D d : {D{0, 0}, D{5, 0}, D{0, 7}, D{5, 7}}) {
    const auto got = RequestDeadlines(std::chrono::seconds(d.read), std::chrono::seconds(d.write), t);
    // A limit of zero means no deadline at all, not one that has already passed: {5, 0} gives a
    // read deadline of t + 5 s and an empty write deadline.
    EXPECT_EQ(got.read.has_value(), d.read > 0);
    EXPECT_EQ(got.write.has_value(), d.write > 0);
    if (got.read) {
      EXPECT_EQ(*got.read - t, std::chrono::seconds(d.read));
    }
    if (got.write) {
      EXPECT_EQ(*got.write - t, std::chrono::seconds(d.write));
    }
  }
}

TEST(RequestSetUp, EveryRequestHasABody) {
  Request r;
  // The next check dereferences Body, so a null one must end the test here.
  ASSERT_NE(r.Body, nullptr);
  char c;
  // Zero bytes read means end of body. The fallback of 99 keeps a read error from looking like
  // that zero.
  EXPECT_EQ(r.Body->Read(&c, 1).value_or(99), 0u);
}

}  // namespace
}  // namespace tessera::platform::http::detail
