// The router with the input's Host, path and query. Every answer is 200 (a
// handler whose pattern fits the clean path), 301 with a Location, or 404;
// following the redirects ends within two steps, never in a loop.

#include <cstdint>
#include <memory>
#include <string>

#include "check.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"
#include "platform/http/servemux.hpp"
#include "platform/http/request_setup.hpp"
#include "platform/http/url.hpp"

namespace {

namespace http = tessera::platform::http;

// Patterns in the manner of the server's route table, plus host patterns.
const char* const patterns[] = {"/",
                                "/api/",
                                "/api/data/",
                                "/api/admin/users/",
                                "/Login",
                                "/OAuth2Login",
                                "/OAuth2Callback",
                                "/Logout",
                                "/WhoAmI",
                                "/share/",
                                "/static/css/",
                                "/exact",
                                "admin.example.com/",
                                "h.test/x/",
                                "h.test/y"};

struct Routed {
  std::shared_ptr<http::ServeMux> mux = http::NewServeMux();
  std::string served;  // the pattern whose handler ran last
  Routed() {
    for (const char* p : patterns) {
      mux->Handle(p, [this, p](http::ResponseWriter& w, http::Request&) {
        served = p;
        w.Write("ok");
      });
    }
  }
};

Routed& routed() {
  static Routed r;
  return r;
}

std::string hostOnly(std::string_view host) {
  if (!host.empty() && host[0] == '[') return std::string(host.substr(0, host.find(']') + 1));
  return std::string(host.substr(0, host.rfind(':')));
}

// Whether the pattern's handler may answer this host and clean path.
bool fits(std::string_view pattern, std::string_view host, std::string_view path) {
  if (pattern[0] != '/') {
    const auto slash = pattern.find('/');
    if (pattern.substr(0, slash) != host) return false;
    pattern.remove_prefix(slash);
  }
  if (pattern.back() == '/') return path.starts_with(pattern);
  return path == pattern;
}

int serve(const std::string& host, const std::string& path, const std::string& query, std::string& location) {
  http::Request r = http::NewRequest("GET", "/");
  r.Host = host;
  r.Url.Path = path;
  r.Url.RawQuery = query;
  http::ResponseRecorder w;
  auto& rt = routed();
  rt.served.clear();
  rt.mux->ServeHTTP(w, r);
  FUZZ_CHECK(w.Code == 200 || w.Code == 301 || w.Code == 404, "the router answered another status");
  if (w.Code == 200) {
    FUZZ_CHECK(!rt.served.empty(), "200 without a handler");
    FUZZ_CHECK(http::CleanPath(path) == path, "a handler ran on an unclean path");
    FUZZ_CHECK(fits(rt.served, hostOnly(host), path), "a handler ran for a path its pattern does not cover");
  } else {
    FUZZ_CHECK(rt.served.empty(), "a handler ran but the router answered otherwise");
  }
  location = w.Header().Get("Location");
  if (w.Code == 301) FUZZ_CHECK(!location.empty(), "a 301 without a Location");
  return w.Code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessera::fuzz::Input in(data, size);
  const std::string host(in.Part());
  // The server refuses other Host values before any handler runs.
  if (!http::detail::ValidHostHeader(host)) return 0;
  std::string path(in.Part());
  const std::string query(in.Rest());

  std::string location;
  int code = serve(host, path, query, location);
  for (int hop = 0; code == 301; ++hop) {
    FUZZ_CHECK(hop < 2, "redirects do not end");
    const auto next = http::ParseRequestURI(location);
    FUZZ_CHECK(next.has_value(), "a Location that is not a request target");
    // Bytes a header cannot carry come back escaped; the values are the same.
    FUZZ_CHECK(http::ParseQuery(next->RawQuery).Pairs() == http::ParseQuery(query).Pairs(),
               "a redirect lost the query");
    path = next->Path;
    code = serve(host, path, query, location);
  }
  return 0;
}
