/*
 * Checks which handler the mux picks for a host and path, and when it answers with a redirect or a
 * 404 instead. The handlers registered here write their own name, so the recorded body tells which
 * pattern won. Requests are built in memory, given a Host, and passed to ServeHTTP with a
 * ResponseRecorder. Later tests cover a mux with host patterns alone, one mounted behind
 * StripPrefix, and one where nothing matches.
 */
#include "platform/http/servemux.hpp"

#include <gtest/gtest.h>

#include "platform/http/recorder.hpp"

namespace tessera::platform::http {
namespace {

// Each handler answers with its own name so that the winner shows in the body.
Handler named(const std::string& name) {
  // The name is captured by value because the handler outlives the argument it was made from.
  return [name](ResponseWriter& w, Request& r) { w.Write(name + " " + r.Url.Path); };
}

// An empty wantBody is a prefix of every body, so the redirect rows leave the body unchecked. An
// empty wantLocation skips the Location check.
struct Case {
  std::string name;
  std::string host;
  std::string target;
  int wantCode;
  std::string wantBody;      // prefix of the body
  std::string wantLocation;  // for redirects
};

TEST(ServeMux, DispatchRules) {
  ServeMux mux;
  // A pattern ending in a slash covers the whole subtree, and one without it matches just that
  // path. Registration order puts "/" before the hosted pattern and "/api/" before "/api/common/",
  // so the expected winners don't follow from first match.
  mux.Handle("/OAuth2Login", named("login"));
  mux.Handle("/api/", named("api"));
  mux.Handle("/api/common/WhoAmI", named("whoami"));
  mux.Handle("/api/common/", named("common"));
  mux.Handle("/", named("root"));
  mux.Handle("files.example/static/", named("hosted"));

  // "/api/common/WhoAmI" has an exact pattern and wins over its subtree, but with a slash added it
  // falls to "/api/common/". "/api" has no exact pattern, so it is redirected to "/api/" with its
  // query kept. "//api//x" is redirected to the cleaned "/api/x" before any handler runs.
  const std::vector<Case> cases = {
      {"exact", "example.com", "/OAuth2Login", 200, "login /OAuth2Login", ""},
      {"exact pattern is not a subtree", "example.com", "/OAuth2Login/x", 200, "root", ""},
      {"trailing slash leaves exact pattern", "example.com", "/OAuth2Login/", 200, "root", ""},
      {"longest subtree wins", "example.com", "/api/common/x", 200, "common", ""},
      {"exact beats shorter subtree", "example.com", "/api/common/WhoAmI", 200, "whoami", ""},
      {"WhoAmI with slash falls to subtree", "example.com", "/api/common/WhoAmI/", 200, "common", ""},
      {"subtree without slash redirects", "example.com", "/api", 301, "", "/api/"},
      {"nested subtree without slash redirects", "example.com", "/api/common", 301, "", "/api/common/"},
      {"redirect keeps the query", "example.com", "/api?x=1&y=2", 301, "", "/api/?x=1&y=2"},
      {"dot-dot is cleaned first", "example.com", "/a/../api/", 301, "", "/api/"},
      {"double slashes collapse", "example.com", "//api//x", 301, "", "/api/x"},
      {"dot element", "example.com", "/api/./x?q", 301, "", "/api/x?q"},
      {"host pattern first", "files.example", "/static/a", 200, "hosted", ""},
      {"host pattern with port", "files.example:8443", "/static/a", 200, "hosted", ""},
      {"other host uses path patterns", "other.example", "/static/a", 200, "root", ""},
      {"host match is case-sensitive", "FILES.example", "/static/a", 200, "root", ""},
  };
  for (const auto& c : cases) {
    Request r = NewRequest("GET", c.target);
    // The host is set separately because the targets are plain paths. A port is ignored when
    // matching, but letter case is not.
    r.Host = c.host;
    ResponseRecorder w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.Code, c.wantCode) << c.name;
    EXPECT_TRUE(w.Body.starts_with(c.wantBody)) << c.name << ": " << w.Body;
    if (!c.wantLocation.empty()) {
      EXPECT_EQ(w.Header().Get("Location"), c.wantLocation) << c.name;
    }
  }
}

TEST(ServeMux, HostOnlyRouterAnswersOtherHostsNotFound) {
  ServeMux outer;
  // With no pattern free of a host, there is nothing to fall back on: "App.example" and an empty
  // host both end in 404.
  outer.Handle("app.example/", named("app"));
  const std::vector<std::pair<std::string, int>> cases = {{"app.example", 200},
                                                          {"app.example:8443", 200},
                                                          {"App.example", 404},
                                                          {"evil.example", 404},
                                                          {"", 404}};
  for (const auto& [host, code] : cases) {
    Request r = NewRequest("GET", "/anything");
    r.Host = host;
    ResponseRecorder w;
    outer.ServeHTTP(w, r);
    EXPECT_EQ(w.Code, code) << host;
    if (code == 404) {
      EXPECT_EQ(w.Body, "404 page not found\n") << host;
      EXPECT_EQ(w.Header().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(w.Header().Get("X-Content-Type-Options"), "nosniff");
    }
  }
}

TEST(ServeMux, RedirectAfterStripPrefixUsesTheShortenedPath) {
  auto inner = NewServeMux();
  inner->Handle("/users/", named("users"));
  // The inner mux sees "/users", not "/api/admin/users". Its redirect to the subtree is built from
  // that shortened path, so Location lacks the prefix while the query is still kept.
  Handler h = StripPrefix("/api/admin", HandlerOf(inner));
  Request r = NewRequest("GET", "/api/admin/users?page=2");
  ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.Code, 301);
  EXPECT_EQ(w.Header().Get("Location"), "/users/?page=2");
}

TEST(ServeMux, NothingMatches) {
  ServeMux mux;
  // Without a trailing slash this pattern covers no other path, and there is no "/" pattern to
  // catch the rest.
  mux.Handle("/only", named("only"));
  Request r = NewRequest("GET", "/other");
  ResponseRecorder w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.Code, 404);
  EXPECT_EQ(w.Body, "404 page not found\n");
}

}  // namespace
}  // namespace tessera::platform::http
