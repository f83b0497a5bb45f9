#pragma once

// A platform server for the ACME tests, bound by the time it is constructed.

#include <string>
#include <utility>

#include "platform/http/server.hpp"

namespace tessera::testing {

// Start binds before it returns, so Port() is held from construction on (0
// when the bind failed, Error() saying why); stopped when it goes out of scope.
class Serving {
 public:
  Serving(platform::http::ServerConfig cfg, bool tls) : server_(std::move(cfg)) {
    auto started = tls ? server_.StartTLS() : server_.Start();
    if (!started) error_ = started.error();
  }
  ~Serving() { server_.Shutdown(); }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  [[nodiscard]] int Port() const { return error_.empty() ? server_.Port() : 0; }
  [[nodiscard]] const std::string& Error() const { return error_; }

 private:
  platform::http::Server server_;
  std::string error_;
};

}  // namespace tessera::testing
