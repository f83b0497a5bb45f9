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
};

// Builds the routers once at start-up; reads HOSTNAME once, here.
RootMux CreateRootMux(const std::string& staticDir);

}  // namespace tessera::rootmux
