#pragma once

#include <string>
#include <string_view>

#include "platform/http/response.hpp"

namespace tessera::middlewares {

namespace http = platform::http;

// Sets HSTS, the content security policy, the XSS filter, the referrer policy
// and nosniff, then calls next. source is a CSP source expression admitted
// beside 'self'; allowEvalInlineScript admits inline and eval'd scripts.
http::Handler WebSecurity(http::Handler next, std::string source, bool allowEvalInlineScript);

// Forbids caching of every answer of next (next may still override it).
http::Handler NoCache(http::Handler next);

// Cross-origin headers for allowedOrigin, credentials included. Pre-flight
// requests are passed on to next like any other.
http::Handler Cors(http::Handler next, std::string allowedOrigin);

// "https://" + hostname, with ":" + port unless the port is 80 or 443.
std::string GetFullHostname(std::string_view hostname, int port);

}  // namespace tessera::middlewares
