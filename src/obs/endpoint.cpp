/*
 * Serves metrics, liveness and readiness over HTTP, and feeds connection and TLS counts into a
 * registry. Readiness holds named checks; a request for /readyz runs them through NotReady on the
 * worker lane and turns the first reason into a 503. The connection observer resolves its series
 * when it is built and then updates them through stored pointers. The registry is held by
 * reference, so it must outlive the handler and the observer.
 */
#include "obs/endpoint.hpp"

#include "platform/http/lane.hpp"

namespace tessera::obs {

namespace http = platform::http;
namespace metrics = platform::metrics;

void Readiness::Add(std::string name, std::function<std::string()> check) {
  std::lock_guard lock(mu_);
  checks_.emplace_back(std::move(name), std::move(check));
}

std::string Readiness::NotReady() const {
  std::vector<std::pair<std::string, std::function<std::string()>>> checks;
  {
    std::lock_guard lock(mu_);
    // The checks run on a copy, outside the lock, so a slow one does not hold up Add and one that
    // calls Add itself cannot deadlock.
    checks = checks_;
  }
  for (const auto& [name, check] : checks) {
    std::string why;
    // An exception must not escape into the handler: its message becomes the reason, and one not
    // derived from std::exception gets a fixed text.
    try {
      why = check();
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "check failed";
    }
    // The first reason ends the loop and later checks are not run. A check "store" returning
    // "locked" gives "store: locked".
    if (!why.empty()) return name + ": " + why;
  }
  return {};
}

http::Handler Endpoint(metrics::Registry& registry, std::shared_ptr<Readiness> readiness) {
  return [&registry, readiness](http::ResponseWriter& w, http::Request& r) {
    // Tested before the path, so a POST to an unknown path gets 405, not 404.
    if (r.Method != "GET" && r.Method != "HEAD") {
      w.Header().Set("Allow", "GET, HEAD");
      http::Error(w, "method not allowed", http::StatusMethodNotAllowed);
      return;
    }
    w.Header().Set("Cache-Control", "no-store");
    if (r.Url.Path == "/metrics") {
      w.Header().Set("Content-Type", std::string(metrics::kContentType));
      w.Write(registry.Expose());
    } else if (r.Url.Path == "/healthz") {
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write("ok\n");
    } else if (r.Url.Path == "/readyz") {
      std::string why;
      // Opening the user store blocks: it belongs on the worker lane.
      if (!http::RunBlocking([&] { why = readiness->NotReady(); })) {
        w.Header().Set("Retry-After", "1");
        http::Error(w, "busy", 503);
        return;
      }
      if (!why.empty()) {
        http::Error(w, why, 503);
        return;
      }
      w.Header().Set("Content-Type", "text/plain; charset=utf-8");
      w.Write("ready\n");
    } else {
      http::NotFound(w, r);
    }
  };
}

namespace {

class ConnectionObserver final : public http::ServerObserver {
 public:
  explicit ConnectionObserver(metrics::Registry& reg) {
    auto& open = reg.Gauge("tessera_connections_open", "Open client connections by protocol.", {"protocol"});
    auto& total =
        reg.Counter("tessera_connections_total", "Client connections opened, by protocol.", {"protocol"});
    auto& hs = reg.Counter("tessera_tls_handshakes_total", "TLS handshakes by outcome.", {"outcome"});
    // The order must agree with index(): slot 0 is http/1.1 and slot 1 is h2.
    for (int i = 0; i < 2; i++) {
      const std::string p = i == 0 ? "http/1.1" : "h2";
      open_[i] = &open.With({p});
      total_[i] = &total.With({p});
    }
    ok_ = &hs.With({"ok"});
    failed_ = &hs.With({"failed"});
  }

  void ConnectionOpened(std::string_view protocol) override {
    const int i = index(protocol);
    open_[i]->Add(1);
    total_[i]->Inc();
  }
  // The gauge comes back to zero only if a connection closes under the same protocol slot it was
  // opened with.
  void ConnectionClosed(std::string_view protocol) override { open_[index(protocol)]->Add(-1); }
  void HandshakeDone(bool ok) override { (ok ? ok_ : failed_)->Inc(); }

 private:
  // Whatever is not exactly "h2" counts as http/1.1, which keeps the label to two values.
  static int index(std::string_view protocol) { return protocol == "h2" ? 1 : 0; }
  metrics::Gauge* open_[2]{};
  metrics::Counter* total_[2]{};
  metrics::Counter* ok_ = nullptr;
  metrics::Counter* failed_ = nullptr;
};

}  // namespace

std::shared_ptr<http::ServerObserver> NewConnectionObserver(metrics::Registry& registry) {
  return std::make_shared<ConnectionObserver>(registry);
}

void RegisterBuildInfo(metrics::Registry& registry, const std::string& version) {
  // The callback owns a copy of version, so it does not depend on the caller's string staying
  // alive.
  registry.Func("tessera_build_info", "The running build; the value is always 1.", metrics::Type::Gauge,
                {"version"}, [version] {
                  return std::vector<metrics::Sample>{{{version}, 1}};
                });
}

}  // namespace tessera::obs
