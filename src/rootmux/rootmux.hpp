#pragma once

#include <memory>
#include <string>

#include "auth/manager.hpp"
#include "platform/http/response.hpp"

namespace tessera::rootmux {

// The whole route tree of the main server.
struct RootMux {
  platform::http::Handler Mux;
  auth::Manager Manager;
  // The security headers every answer carries, for the answers the server
  // writes before any handler runs.
  platform::http::Header SecurityHeaders;
};

// Builds the routers once at start-up; reads HOSTNAME once, here.
RootMux CreateRootMux(const std::string& staticDir);

}  // namespace tessera::rootmux
