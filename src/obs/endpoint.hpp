#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/http/observer.hpp"
#include "platform/http/response.hpp"
#include "platform/metrics/metrics.hpp"

namespace tessera::obs {

// What /readyz asks: each check returns the reason the server is not ready,
// or an empty text when its part is.
class Readiness {
 public:
  void Add(std::string name, std::function<std::string()> check);
  // The first reason, in the order the checks were added; empty when ready.
  [[nodiscard]] std::string NotReady() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::function<std::string()>>> checks_;
};

// The metrics listener's routes: /metrics (the registry in the text format),
// /healthz (200 while the process serves), /readyz (200 "ready", or 503 with
// the reason). Anything else is 404.
platform::http::Handler Endpoint(platform::metrics::Registry& registry, std::shared_ptr<Readiness> readiness);

// Counts connections by protocol (open now and opened in all) and TLS
// handshakes by outcome.
std::shared_ptr<platform::http::ServerObserver> NewConnectionObserver(platform::metrics::Registry& registry);

// tessera_build_info{version=...} 1.
void RegisterBuildInfo(platform::metrics::Registry& registry, const std::string& version);

}  // namespace tessera::obs
