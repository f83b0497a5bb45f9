/*
 * Checks the header-setting HTTP wrappers and the host name formatter by running handlers in
 * memory, with no socket. A probe handler stands in for the wrapped application: it copies the
 * response headers present on entry, then answers, so a test can tell what a wrapper set before
 * passing control on. Requests go through a recorder whose sent headers show what finally left.
 * Header lists are mostly compared as ordered pairs, so a changed order fails as well as a changed
 * value.
 */
#include "middlewares/middlewares.hpp"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"

namespace tessera::middlewares {
namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// What the wrapped handler saw when it ran, and how it answers.
struct Probe {
  Fields seen;
  int calls = 0;
  std::function<void(http::ResponseWriter&)> answer = [](http::ResponseWriter& w) { w.Write("ok"); };

  // The returned handler holds a pointer to this Probe, so the Probe must outlive it and must not
  // be moved while the handler is in use.
  http::Handler Handler() {
    return [this](http::ResponseWriter& w, http::Request&) {
      ++calls;
      // The copy is taken before answer runs, so headers that the answer itself sets do not show
      // up here.
      seen = w.Header().Fields();
      answer(w);
    };
  }
};

// Sends one request without a body through the handler and returns the headers recorded as sent,
// in their stored order. Tests that look at the Probe instead ignore the result.
Fields run(http::Handler h, const std::string& method = "GET") {
  http::Request r = http::NewRequest(method, "/x");
  http::ResponseRecorder w;
  h(w, r);
  return w.SentHeader.Fields();
}

// Builds the expected policy with the source in each of its six places. The blank before
// inlineText stays even when that is empty, giving "script-src 'self' S ;" for a source S.
std::string policy(const std::string& s, const std::string& inlineText) {
  return "default-src " + s + " 'self'; img-src " + s + " blob: 'self'; script-src 'self' " + s + " " +
         inlineText + "; style-src 'self' 'unsafe-inline'; frame-src " + s + "; frame-ancestors " + s;
}

TEST(WebSecurity, HeadersInOrderBeforeNext) {
  struct Case {
    std::string name;
    std::string source;
    bool allowEval;
    std::string wantPolicy;
  };
  // Two rows spell the policy out in full, so the expected text does not rest on the policy helper
  // alone. With an empty source the surrounding blanks remain, as in "default-src  'self'" with
  // two blanks. The row with "%v {0}" shows that placeholder-like text in the source is copied and
  // not expanded.
  const std::vector<Case> cases = {
      {"route table form", "*.example.com:*", false,
       "default-src *.example.com:* 'self'; img-src *.example.com:* blob: 'self'; script-src 'self' "
       "*.example.com:* ; style-src 'self' 'unsafe-inline'; frame-src *.example.com:*; frame-ancestors "
       "*.example.com:*"},
      {"eval and inline allowed", "*.example.com:*", true,
       policy("*.example.com:*", "'unsafe-inline' 'unsafe-eval'")},
      {"empty source keeps its blanks", "", false,
       "default-src  'self'; img-src  blob: 'self'; script-src 'self'  ; style-src 'self' 'unsafe-inline'; "
       "frame-src ; frame-ancestors "},
      {"source inserted as it is", "%v {0} 'x'", false, policy("%v {0} 'x'", "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    const Fields want = {
        {"Strict-Transport-Security", "max-age=63072000"},
        {"Content-Security-Policy", c.wantPolicy},
        {"X-Xss-Protection", "1; mode=block"},
        {"Referrer-Policy", "strict-origin"},
        {"X-Content-Type-Options", "nosniff"},
    };
    run(WebSecurity(p.Handler(), c.source, c.allowEval));
    EXPECT_EQ(p.calls, 1);
    EXPECT_EQ(p.seen, want);
  }
}

TEST(NoCache, HeaderBeforeNext) {
  Probe p;
  run(NoCache(p.Handler()));
  EXPECT_EQ(p.seen, (Fields{{"Cache-Control", "no-store, must-revalidate"}}));
}

TEST(Cors, HeadersInOrderAndPreflightPassesOn) {
  const Fields want = {
      {"Access-Control-Allow-Origin", "https://app.example.com:1443"},
      {"Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, PROPFIND, MKCOL, MOVE, COPY"},
      {"Access-Control-Allow-Headers",
       "Accept, Content-Type, Content-Length, Accept-Encoding, XSRF-TOKEN, Authorization, Depth, "
       "Destination"},
      {"Access-Control-Allow-Credentials", "true"},
  };
  // The elements are C strings, and each is converted to a std::string for the loop body. OPTIONS
  // is included because the wrapper must not answer a preflight itself: next still runs once.
  for (const std::string method : {"GET", "OPTIONS", "PROPFIND"}) {
    SCOPED_TRACE(method);
    Probe p;
    run(Cors(p.Handler(), "https://app.example.com:1443"), method);
    EXPECT_EQ(p.calls, 1) << "every method reaches next";
    EXPECT_EQ(p.seen, want);
  }
}

// Values already on the answer are replaced in place, and what next sets wins.
TEST(Middlewares, SetReplacesAndNextOverrides) {
  struct Case {
    std::string name;
    std::function<http::Handler(http::Handler)> wrap;
    std::string header;
    std::string wantValue;
  };
  const std::vector<Case> cases = {
      {"no-cache", [](http::Handler n) { return NoCache(std::move(n)); }, "Cache-Control", "max-age=60"},
      {"web security", [](http::Handler n) { return WebSecurity(std::move(n), "x", false); },
       "Referrer-Policy", "no-referrer"},
      {"cors", [](http::Handler n) { return Cors(std::move(n), "o"); }, "Access-Control-Allow-Origin", "*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Probe p;
    p.answer = [&](http::ResponseWriter& w) {
      w.Header().Set(c.header, c.wantValue);
      w.Write("ok");
    };
    http::Request r = http::NewRequest("GET", "/x");
    http::ResponseRecorder w;
    // A value is planted before the wrapper runs, so the header passes through three writers: this
    // line, the wrapper, then the probe's answer.
    w.Header().Set(c.header, "stale");
    c.wrap(p.Handler())(w, r);
    // Comparing the whole value list shows that neither "stale" nor the wrapper's own value is
    // left beside the final one.
    EXPECT_EQ(w.SentHeader.Values(c.header), std::vector<std::string>{c.wantValue});
  }
}

// Nests two wrappers, so both have set their headers by the time the probe answers 404. The test
// then reads the sent headers, because the point is that the error path keeps them.
TEST(Middlewares, ErrorAnswersCarryTheHeaders) {
  Probe p;
  p.answer = [](http::ResponseWriter& w) { http::Error(w, "404 page not found", 404); };
  Fields sent = run(WebSecurity(NoCache(p.Handler()), "*.h:*", false));
  http::Header h;
  // Add keeps repeated names apart, so the check on Values below would notice a second
  // X-Content-Type-Options line.
  for (auto& [k, v] : sent) h.Add(k, v);
  EXPECT_EQ(h.Get("Cache-Control"), "no-store, must-revalidate");
  EXPECT_EQ(h.Get("Strict-Transport-Security"), "max-age=63072000");
  EXPECT_EQ(h.Values("X-Content-Type-Options"), std::vector<std::string>{"nosniff"});
}

TEST(GetFullHostname, Cases) {
  struct Case {
    std::string host;
    int port;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"example.com", 443, "https://example.com"},
      {"example.com", 80, "https://example.com"},
      {"example.com", 8443, "https://example.com:8443"},
      {"", 443, "https://"},
      {"", 80, "https://"},
      {"", 1443, "https://:1443"},
      {"example.com", 0, "https://example.com:0"},
  };
  for (const Case& c : cases) EXPECT_EQ(GetFullHostname(c.host, c.port), c.want) << c.host << " " << c.port;
}

}  // namespace
}  // namespace tessera::middlewares
