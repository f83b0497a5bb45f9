// tessera: the HTTPS server of a single-page web application.

#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <functional>
#include <mutex>
#include <ranges>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "auth/store.hpp"
#include "log/file.hpp"
#include "log/location.hpp"
#include "log/logger.hpp"
#include "log/middleware.hpp"
#include "middlewares/middlewares.hpp"
#include "middlewares/proxies.hpp"
#include "mocks/mocks.hpp"
#include "obs/access_log.hpp"
#include "obs/certs.hpp"
#include "obs/endpoint.hpp"
#include "obs/middleware.hpp"
#include "platform/env/env.hpp"
#include "platform/acme/manager.hpp"
#include "platform/acme/pg_cache.hpp"
#include "platform/flag/flag.hpp"
#include "platform/http/certificate.hpp"
#include "platform/http/lane_impl.hpp"
#include "platform/http/runtime.hpp"
#include "platform/http/servemux.hpp"
#include "platform/http/server.hpp"
#include "platform/metrics/metrics.hpp"
#include "platform/pg/pg.hpp"
#include "platform/reload/reload.hpp"
#include "platform/systemd/notify.hpp"
#include "platform/version/version.hpp"
#include "rootmux/rootmux.hpp"
#include "tokens/tokens.hpp"

namespace {

using namespace tessera;
namespace http = platform::http;

// Command-line flags, registered before the command line is parsed.
std::string* letsCacheDir =
    platform::flag::String("letsencrypt_cache", "./letsencrypt_cache", "let's encrypt cache `directory`");
std::string* logFile =
    platform::flag::String("log_file", "", "Optional file to log to, defaults to no file logging");
int* httpsPort = platform::flag::Int("https_port", 443, "HTTPS port to serve on (defaults to 443)");
int* httpPort = platform::flag::Int(
    "http_port", 80, "HTTP port to serve on (defaults to 80), only used to get let's encrypt certificates");
bool* debugMode =
    platform::flag::Bool("debug", false, "Debug mode, disable let's encrypt, enable CORS and more logging");


// Access log and metrics, both off unless ACCESS_LOG and METRICS_ADDR say otherwise.
std::unique_ptr<obs::AccessLog> accessLog;
bool metricsOn = false;
auto readiness = std::make_shared<obs::Readiness>();

// Counts and logs every request to the main server when asked to.
http::Handler observed(http::Handler h) {
  if (!accessLog && !metricsOn) return h;
  return obs::Observe(std::move(h), accessLog.get(), metricsOn);
}

std::shared_ptr<http::ServerObserver> connectionObserver() {
  return metricsOn ? obs::NewConnectionObserver(platform::metrics::Default()) : nullptr;
}

// Fields of the answers the servers write themselves (the security headers).
http::Header ownAnswerHeaders;

// Everything that serves, for the stop: the runtime and the servers on it.
http::Runtime* runtime = nullptr;
std::mutex serversMu;
std::vector<http::Server*> servers;

// A whole number from the environment, or the default.
long envNumber(const char* name, long fallback) {
  const std::string v = platform::env::Get(name);
  if (v.empty()) return fallback;
  try {
    std::size_t used = 0;
    const long n = std::stol(v, &used);
    if (n >= 0 && used == v.size()) return n;
  } catch (...) {
  }
  log::Logger.Fatal(std::string("invalid ") + name + ": " + v);
}

// What every listener shares: the runtime, the caps on connections, the head
// deadline and the answers the server writes itself.
http::ServerConfig withDefaults(http::ServerConfig c) {
  c.Runtime = runtime;
  c.HeaderTimeout = std::chrono::seconds(envNumber("HEADER_TIMEOUT", 10));
  c.MaxConnsPerIp = static_cast<std::size_t>(envNumber("MAX_CONNS_PER_IP", 256));
  // Unless the cap is set explicitly, a reverse proxy on this host (whose
  // clients all come from loopback) is not held to it.
  c.LoopbackUncapped = platform::env::Get("MAX_CONNS_PER_IP").empty();
  if (c.OwnAnswerHeaders.Empty()) c.OwnAnswerHeaders = ownAnswerHeaders;
  return c;
}

http::Server& newServer(http::ServerConfig config) {
  auto* server = new http::Server(withDefaults(std::move(config)));  // lives until the process ends
  std::lock_guard lock(serversMu);
  servers.push_back(server);
  return *server;
}

// The metrics listener: /metrics, /healthz, /readyz on plain HTTP. A bind
// failure ends start-up, as the operator asked for it.
void startMetrics(const std::string& addr) {
  auto& registry = platform::metrics::Default();
  platform::metrics::RegisterProcessMetrics(registry);
  obs::RegisterBuildInfo(registry, std::string(platform::version::Version()));
  // Checks run on the worker lane; a store that hangs must not hold /readyz long.
  readiness->Add("user store", [] { return auth::StoreUnavailable(std::chrono::seconds(2)); });
  http::Server& server = newServer(http::ServerConfig{
      .Addr = addr,
      .Handler = obs::Endpoint(registry, readiness),
      .ReadTimeout = std::chrono::seconds(30),
      .WriteTimeout = std::chrono::seconds(30),
      .IdleTimeout = std::chrono::seconds(120),
  });
  if (auto started = server.Start(); !started) log::Logger.Fatal("metrics: ", started.error());
  log::Logger.Println("Metrics listening on",
                      addr.substr(0, addr.rfind(':')) + ":" + std::to_string(server.Port()));
}

// Ends the process once: with a log file, "--- Closing log ---" is its last line.
[[noreturn]] void finish(bool logToFile) {
  static std::mutex mu;
  mu.lock();  // never unlocked: whoever comes second waits for the exit
  if (accessLog) accessLog->Close();
  if (logToFile) {
    log::Logger.Println("--- Closing log ---");
    log::CloseFile();
  }
  std::fflush(stdout);
  std::_Exit(0);
}

// The first SIGINT or SIGTERM stops taking connections, lets requests in
// flight finish for up to SHUTDOWN_TIMEOUT seconds (GOAWAY on HTTP/2), and
// ends the process with status 0; a second one ends it at once.
void stopGracefully(bool logToFile) {
  const auto grace = std::chrono::seconds(envNumber("SHUTDOWN_TIMEOUT", 10));
  std::thread([logToFile, grace] {
    std::vector<http::Server*> all;
    {
      std::lock_guard lock(serversMu);
      all = servers;
    }
    std::vector<std::thread> stops;
    for (auto* s : all) stops.emplace_back([s, grace] { s->Shutdown(grace); });
    for (auto& t : stops) t.join();
    if (runtime != nullptr) {
      runtime->Stop();
      runtime->Join();
    }
    finish(logToFile);
  }).detach();
}

// Takes SIGINT, SIGTERM and SIGHUP on a thread of its own; they are blocked in
// every other thread (started later, so they inherit the mask). SIGINT and
// SIGTERM stop the servers (see stopGracefully); SIGHUP runs the reload hooks
// (log reopening, certificate files).
void startSignalWatcher(bool logToFile) {
  static sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([logToFile] {
    bool stopping = false;
    for (;;) {
      int sig = 0;
      sigwait(&signals, &sig);
      if (sig == SIGHUP) {
        platform::reload::Run();
        continue;
      }
      if (stopping) finish(logToFile);
      stopping = true;
      platform::systemd::NotifyStopping();
      stopGracefully(logToFile);
    }
  }).detach();
}

// The proxies named by TRUSTED_PROXIES; empty leaves every request's TCP peer.
middlewares::TrustedProxies trustedProxies;

// The outermost layer of the main server: behind trusted proxies the client's
// address is set first, so the request log and every handler see it.
http::Handler front(http::Handler h) {
  if (trustedProxies.Empty()) return h;
  return middlewares::TrustProxies(std::move(h), trustedProxies);
}

// READY=1 for systemd once the HTTPS listener is bound; the status line names
// the version that runs.
void notifyReady() {
  platform::systemd::NotifyReady("serving, version " + std::string(platform::version::Version()));
}

// A listener that stops serving (most often: its port is taken) says why on
// standard error; a server silently missing a port is a fault to its operator.
void reportStopped(const char* listener, const std::expected<void, std::string>& served) {
  std::fprintf(stderr, "tessera: %s listener stopped: %s\n", listener,
               served ? "http: Server closed" : served.error().c_str());
  std::fflush(stderr);
}

// A plain-HTTP listener beside the main one. Without a name its errors are
// not reported (the debug mocks); with one, they end the process with status 1.
void serveInBackground(http::ServerConfig config, const char* name = nullptr) {
  auto started = newServer(std::move(config)).Start();
  if (started || name == nullptr) return;
  reportStopped(name, started);
  std::_Exit(1);
}

// Serves the main listener until the process is stopped; ready checks are
// added once it listens.
[[noreturn]] void serveMain(http::ServerConfig config, const std::function<void(http::Server&)>& listening) {
  http::Server& server = newServer(std::move(config));
  auto started = server.StartTLS();
  if (!started) {
    reportStopped("HTTPS", started);
    log::Logger.Fatal(started.error());
  }
  if (listening) listening(server);
  server.Wait();
  // Shutdown runs on the stopping thread, which ends the process.
  for (;;) pause();
}

[[noreturn]] void serveDebug(const http::Handler& root) {
  mocks::Init(*httpsPort);
  serveInBackground({.Addr = ":8090", .Handler = http::HandlerOf(mocks::CreateMockOAuth2())});
  std::fputs("Mock OAuth2 server Listening on: http://localhost:8090\n", stdout);
  serveInBackground({.Addr = ":8091", .Handler = http::HandlerOf(mocks::CreateMockAPI())});
  std::fputs("Mock API server Listening on: http://localhost:8091\n", stdout);
  std::fflush(stdout);

  serveMain(http::ServerConfig{
                .Addr = ":" + std::to_string(*httpsPort),
                .Handler = front(observed(log::Middleware(root))),
                .CertFile = "./dev_certificates/localhost.crt",
                .KeyFile = "./dev_certificates/localhost.key",
                .OwnAnswerHeaders = ownAnswerHeaders,
                .Observer = connectionObserver(),
                .OnListening = notifyReady,
            },
            [](http::Server& server) {
              if (!metricsOn) return;
              const std::string certFile = "./dev_certificates/localhost.crt";
              obs::RegisterCertificateExpiry(platform::metrics::Default(),
                                             [certFile] { return obs::CertificateFileExpiries(certFile); });
              readiness->Add("https",
                             [&server] { return server.Port() != 0 ? "" : std::string("listener not up"); });
            });
}

// Where the production listener's certificates come from: per name (ACME), or
// one pair for every handshake (files of its own).
using Certificates = std::variant<http::CertificateSource, decltype(http::ServerConfig::FixedCertificate)>;

// The production HTTPS listener on either source. Once it listens, the
// metrics show the certificate's expiry and readiness waits for certificateReady.
[[noreturn]] void serveProductionTLS(const http::Handler& root, Certificates certificate,
                                     std::function<obs::Expiries()> expiries,
                                     std::function<std::string()> certificateReady) {
  http::ServerConfig config{
      .Addr = ":" + std::to_string(*httpsPort),
      .Handler = front(observed(root)),
      .ReadTimeout = std::chrono::seconds(1800),
      .WriteTimeout = std::chrono::seconds(18000),
      .IdleTimeout = std::chrono::seconds(120),
      .MinTlsVersion = TLS1_2_VERSION,
      .OwnAnswerHeaders = ownAnswerHeaders,
      .Observer = connectionObserver(),
      .OnListening = notifyReady,
  };
  if (auto* perName = std::get_if<http::CertificateSource>(&certificate))
    config.GetCertificate = std::move(*perName);
  else
    config.FixedCertificate = std::get<1>(std::move(certificate));
  serveMain(std::move(config), [expiries = std::move(expiries),
                                certificateReady = std::move(certificateReady)](http::Server& server) {
    if (!metricsOn) return;
    obs::RegisterCertificateExpiry(platform::metrics::Default(), expiries);
    readiness->Add("https", [&server] { return server.Port() != 0 ? "" : std::string("listener not up"); });
    readiness->Add("certificate", certificateReady);
  });
}

// Production on a certificate of its own: TLS_CERT_FILE and TLS_KEY_FILE
// (PEM, the chain after the leaf), read again on SIGHUP.
[[noreturn]] void serveOwnCertificate(const http::Handler& root, const std::string& certFile,
                                      const std::string& keyFile) {
  if (certFile.empty() || keyFile.empty()) log::Logger.Fatal("TLS_CERT_FILE and TLS_KEY_FILE go together");
  auto files = std::make_shared<http::CertificateFiles>(certFile, keyFile);
  if (auto loaded = files->Reload(); !loaded) log::Logger.Fatal(loaded.error());
  platform::reload::OnReload([files] {
    if (auto loaded = files->Reload(); !loaded)
      log::Logger.Println("Certificate not reloaded, the previous one stays: ", loaded.error());
    else
      log::Logger.Println("Certificate reloaded from ", files->CertFile());
  });
  serveInBackground({.Addr = ":" + std::to_string(*httpPort),
                     .Handler = http::RedirectToHttps(*httpsPort),
                     .ReadTimeout = std::chrono::seconds(60),
                     .WriteTimeout = std::chrono::seconds(60),
                     .IdleTimeout = std::chrono::seconds(120),
                     .OwnAnswerHeaders = ownAnswerHeaders},
                    "HTTP redirect");
  serveProductionTLS(
      root, [files] { return files->Current(); },
      [files] {
        const auto current = files->Current();
        return current ? obs::LeafExpiries(current->Leaf.get()) : obs::Expiries{};
      },
      [files] { return files->Current() ? std::string() : "no certificate loaded"; });
}

[[noreturn]] void serveProduction(const http::Handler& root) {
  if (const auto cert = platform::env::Get("TLS_CERT_FILE"), key = platform::env::Get("TLS_KEY_FILE"); !cert.empty() || !key.empty())
    serveOwnCertificate(root, cert, key);
  platform::acme::Options options;
  options.CacheDir = *letsCacheDir;
  // Instances on one database share one cache: one order per name among them.
  if (auto url = platform::env::Get("DATABASE_URL"); !url.empty()) {
    auto cache = platform::acme::PgCache::Open(std::make_shared<platform::pg::Pool>(url, 4));
    if (!cache) log::Logger.Fatal(cache.error());
    options.CacheStore = *cache;
  }
  if (auto dir = platform::env::Get("ACME_DIRECTORY_URL"); !dir.empty()) options.DirectoryURL = dir;
  options.CAFile = platform::env::Get("ACME_CA_FILE");
  // Only the served host gets certificates: every other name would be answered
  // 404 anyway, and open issuance lets strangers burn the authority's rate limits.
  // Serving every host still issues only for the names listed in ACME_HOSTS.
  if (auto host = platform::env::Get("HOSTNAME"); !host.empty()) {
    options.HostPolicy = platform::acme::HostWhitelist({host});
  } else {
    std::vector<std::string> hosts;
    for (auto part : std::views::split(platform::env::Get("ACME_HOSTS"), ',')) {
      std::string name(part.begin(), part.end());
      std::erase_if(name, [](unsigned char c) { return std::isspace(c); });
      if (!name.empty()) hosts.push_back(std::move(name));
    }
    if (hosts.empty()) {
      log::Logger.Println(
          "Neither HOSTNAME nor ACME_HOSTS is set: no certificate will be obtained for any name");
    } else {
      log::Logger.Println("Certificates are obtained for ", log::List(hosts));
    }
    options.HostPolicy = platform::acme::HostWhitelist(std::move(hosts));
  }
  auto acme = std::make_shared<platform::acme::Manager>(options);

  // The challenge listener faces the internet too: slow clients must not hold
  // its connections forever.
  serveInBackground({.Addr = ":" + std::to_string(*httpPort),
                     .Handler = acme->HTTPHandler(),
                     .ReadTimeout = std::chrono::seconds(60),
                     .WriteTimeout = std::chrono::seconds(60),
                     .IdleTimeout = std::chrono::seconds(120)},
                    "ACME challenge");

  // Certificates for any name come on demand; a fixed host needs its own.
  serveProductionTLS(
      root, [acme](const std::string& name) { return acme->GetCertificate(name); },
      [acme] { return acme->Expiries(); },
      [acme, host = platform::env::Get("HOSTNAME")] {
        return host.empty() || acme->HasCertificate(host) ? std::string() : "no certificate for " + host + " yet";
      });
}

}  // namespace

int main(int argc, char** argv) {
  platform::flag::ParseOrExit(argc, argv);

  if (!logFile->empty()) log::SetFile(*logFile);
  startSignalWatcher(!logFile->empty());
  http::Runtime::Options threads;
  threads.LaneNice = static_cast<int>(envNumber("WORKER_LANE_NICE", threads.LaneNice));
  if (threads.LaneNice > 19) log::Logger.Fatal("invalid WORKER_LANE_NICE: above 19");
  runtime = new http::Runtime(threads);  // joined by the stop
  log::Logger.Println("--- Server is starting ---");
  log::Logger.Println("Main hostname is ", middlewares::GetFullHostname(platform::env::Get("HOSTNAME"), *httpsPort));
  log::CheckCityDatabase();

  // DATABASE_URL: users and the token key shared by several instances in PostgreSQL.
  if (auto url = platform::env::Get("DATABASE_URL"); !url.empty()) {
    // As many connections as the worker lane has threads: every store call runs there.
    auto pool = std::make_shared<platform::pg::Pool>(url, runtime->Lane().Threads(), true);
    if (auto used = auth::UseDatabase(pool); !used)
      log::Logger.Fatal("failed to connect database: ", used.error());
    tokens::Init("./configs/tokenskey.json", *debugMode, *pool);
  } else {
    tokens::Init("./configs/tokenskey.json", *debugMode);
  }

  if (auto proxies = middlewares::TrustedProxies::Parse(platform::env::Get("TRUSTED_PROXIES")); proxies) {
    trustedProxies = std::move(*proxies);
  } else {
    log::Logger.Fatal("TRUSTED_PROXIES: " + proxies.error());
  }

  const rootmux::RootMux rootMux = rootmux::CreateRootMux("web");
  ownAnswerHeaders = rootMux.SecurityHeaders;

  auto opened = obs::AccessLogFromEnv();
  if (!opened) log::Logger.Fatal("error opening access log: ", opened.error());
  accessLog = std::move(*opened);
  if (accessLog) platform::reload::OnReload([] { accessLog->Reopen(); });
  if (auto addr = platform::env::Get("METRICS_ADDR"); !addr.empty()) {
    metricsOn = true;
    startMetrics(addr);
  }

  if (*debugMode) serveDebug(rootMux.Mux);
  serveProduction(rootMux.Mux);
}
