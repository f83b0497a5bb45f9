// Request targets, URL references, queries, percent-decoding and path
// cleaning. Cleaning is idempotent and leaves no "." or ".." segment; the
// escaped path of a parsed URL decodes back to its path; escaping and
// unescaping are inverse; a query written back reads back the same pairs.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "check.hpp"
#include "platform/http/url.hpp"

namespace {

namespace http = tessera::platform::http;

// Takes any text, the empty one included, since the result must be a rooted path even when the
// input is not.
void checkClean(std::string_view p) {
  const std::string c = http::CleanPath(p);
  FUZZ_CHECK(!c.empty() && c[0] == '/', "a clean path does not start at the root");
  FUZZ_CHECK(http::CleanPath(c) == c, "cleaning a clean path changed it");
  FUZZ_CHECK(c.find("/../") == std::string::npos && c.find("/./") == std::string::npos,
             "a clean path has a dot segment");
  FUZZ_CHECK(c.find("//") == std::string::npos, "a clean path has an empty segment");
  // The search for "/../" needs a slash after the dots, so "/a/.." would get past it; the two
  // endings are tested apart.
  FUZZ_CHECK(!c.ends_with("/..") && !c.ends_with("/."), "a clean path ends in a dot segment");
  const bool slash = !p.empty() && p.back() == '/';
  // The slash is asked for only when the input ended in one: "/a/b/" must not become "/a/b".
  if (slash && c != "/") FUZZ_CHECK(c.back() == '/', "cleaning dropped a trailing slash");
}

void checkUrl(const http::URL& u) {
  const std::string escaped = u.EscapedPath();
  // With false a "+" stays a plus sign, as it must in a path.
  const auto back = http::Unescape(escaped, false);
  FUZZ_CHECK(back.has_value(), "the escaped path does not decode");
  FUZZ_CHECK(*back == u.Path, "the escaped path decodes to another path");
  const std::string uri = u.RequestURI();
  FUZZ_CHECK(!uri.empty(), "an empty request URI");
  // A leading "//" could be read as the start of a host instead of a path, so such a URI need not
  // read back the same and is left out, as are URLs with a scheme or host.
  if (!u.IsAbs() && u.Host.empty() && !u.Path.empty() && uri[0] == '/' && !uri.starts_with("//")) {
    // What the server would send back as a target parses to the same path and query.
    const auto again = http::ParseRequestURI(uri);
    FUZZ_CHECK(again.has_value(), "a request URI written from a URL does not parse");
    FUZZ_CHECK(again->Path == u.Path, "a request URI reads back another path");
    FUZZ_CHECK(again->RawQuery == u.RawQuery, "a request URI reads back another query");
  }
  // Path is already decoded, so cleaning also meets dots that were written as "%2e" in the text.
  checkClean(u.Path);
}

using Pairs = std::vector<std::pair<std::string, std::string>>;

// Sorts by key alone and keeps equal keys in reading order: b=2, a=1, b=0 becomes a=1, b=2, b=0.
Pairs sorted(Pairs p) {
  std::stable_sort(p.begin(), p.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto u = http::ParseRequestURI(text)) checkUrl(*u);
  if (auto u = http::ParseURL(text)) checkUrl(*u);
  checkClean(text);

  for (bool plus : {false, true}) {
    if (auto s = http::Unescape(text, plus)) {
      // An escape such as "%41" shrinks from three characters to one, and nothing may grow.
      FUZZ_CHECK(s->size() <= text.size(), "decoding made the text longer");
    }
  }
  const std::string raw(text);
  const auto q = http::Unescape(http::QueryEscape(raw), true);
  FUZZ_CHECK(q && *q == raw, "query escaping does not decode back");
  const auto p = http::Unescape(http::PathEscape(raw), false);
  FUZZ_CHECK(p && *p == raw, "path escaping does not decode back");

  const http::Values v = http::ParseQuery(text);
  // The encoded form is expected in key order, so the pairs first read are sorted before
  // comparing.
  const http::Values again = http::ParseQuery(v.Encode());
  FUZZ_CHECK(again.Pairs() == sorted(v.Pairs()), "an encoded query reads back other pairs");
  for (const auto& [k, val] : v.Pairs()) {
    FUZZ_CHECK(v.Has(k), "a key read is not there");
    const auto all = v.All(k);
    FUZZ_CHECK(!all.empty() && v.Get(k) == all.front(), "Get is not the first value");
    (void)val;
  }
  return 0;
}
