#pragma once

#include <string>
#include <string_view>

#include "obs/access_log.hpp"
#include "platform/http/response.hpp"

namespace tessera::obs {

// The group a request counts under: "auth" for the sign-in routes, "api"
// below /api/, "static" for the rest.
std::string_view RouteGroup(std::string_view path);

// Wraps the root handler: each request is counted (method, status class,
// route group, latency, bytes) when metrics are on, and written to the
// access log when there is one. The client address is read when the handler
// is done, so that one replaced on the way in (a trusted proxy's forwarded
// address) is the one logged.
platform::http::Handler Observe(platform::http::Handler next, AccessLog* log, bool metrics);

// Called by the guard once a token has opened: the access log then shows
// the login. Requests that did not pass through Observe ignore it.
void NoteLogin(const platform::http::Request& r, const std::string& login);

}  // namespace tessera::obs
