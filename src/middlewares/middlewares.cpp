/*
 * Wraps handlers in closures that set response headers and then call the wrapped handler, and
 * builds the server's https base URL. Each closure owns its handler and strings, so it can outlive
 * the call that made it. Headers go in before the wrapped handler runs, because HTTP sends them
 * ahead of the body.
 */
#include "middlewares/middlewares.hpp"

#include <fmt/format.h>

#include <utility>

namespace tessera::middlewares {

namespace {

std::string contentSecurityPolicy(std::string_view source, bool allowEvalInlineScript) {
  std::string_view inlineText = allowEvalInlineScript ? "'unsafe-inline' 'unsafe-eval'" : "";
  // The source lands in every directive except style-src, which admits only 'self' and inline
  // styles whatever the arguments say.
  return fmt::format(
      "default-src {0} 'self'; img-src {0} blob: 'self'; script-src 'self' {0} {1}; style-src 'self' "
      "'unsafe-inline'; frame-src {0}; frame-ancestors {0}",
      source, inlineText);
}

}  // namespace

http::Handler WebSecurity(http::Handler next, std::string source, bool allowEvalInlineScript) {
  // The policy depends only on the arguments, so it is built once.
  return [next = std::move(next), policy = contentSecurityPolicy(source, allowEvalInlineScript)](
             http::ResponseWriter& w, http::Request& r) {
    http::Header& h = w.Header();
    // 63072000 seconds is 730 days of 86400 seconds.
    h.Set("Strict-Transport-Security", "max-age=63072000");
    h.Set("Content-Security-Policy", policy);
    h.Set("X-XSS-Protection", "1; mode=block");
    h.Set("Referrer-Policy", "strict-origin");
    h.Set("X-Content-Type-Options", "nosniff");
    next(w, r);
  };
}

http::Handler NoCache(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    w.Header().Set("Cache-Control", "no-store, must-revalidate");
    next(w, r);
  };
}

http::Handler Cors(http::Handler next, std::string allowedOrigin) {
  return
      [next = std::move(next), origin = std::move(allowedOrigin)](http::ResponseWriter& w, http::Request& r) {
        http::Header& h = w.Header();
        // Browsers refuse a "*" origin on credentialed requests, so allowedOrigin has to name one
        // concrete origin.
        h.Set("Access-Control-Allow-Origin", origin);
        h.Set("Access-Control-Allow-Methods", "POST, GET, OPTIONS, PUT, DELETE, PROPFIND, MKCOL, MOVE, COPY");
        h.Set("Access-Control-Allow-Headers",
              "Accept, Content-Type, Content-Length, Accept-Encoding, XSRF-TOKEN, Authorization, Depth, "
              "Destination");
        h.Set("Access-Control-Allow-Credentials", "true");
        next(w, r);
      };
}

std::string GetFullHostname(std::string_view hostname, int port) {
  if (port == 80 || port == 443) return "https://" + std::string(hostname);
  return "https://" + std::string(hostname) + ":" + std::to_string(port);
}

}  // namespace tessera::middlewares
