// tessera: the HTTPS server of a single-page web application.

#include <openssl/ssl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <expected>
#include <string>
#include <thread>

#include "log/file.hpp"
#include "log/location.hpp"
#include "log/logger.hpp"
#include "log/middleware.hpp"
#include "middlewares/middlewares.hpp"
#include "mocks/mocks.hpp"
#include "platform/acme/manager.hpp"
#include "platform/flag/flag.hpp"
#include "platform/http/certificate.hpp"
#include "platform/http/servemux.hpp"
#include "platform/http/server.hpp"
#include "rootmux/rootmux.hpp"
#include "tokens/tokens.hpp"

namespace {

using namespace tessera;
namespace http = platform::http;

// Command-line flags, registered before the command line is parsed.
std::string* letsCacheDir = platform::flag::String("letsencrypt_cache", "./letsencrypt_cache",
                                                   "let's encrypt cache `directory`");
std::string* logFile = platform::flag::String("log_file", "", "Optional file to log to, defaults to no file logging");
int* httpsPort = platform::flag::Int("https_port", 443, "HTTPS port to serve on (defaults to 443)");
int* httpPort = platform::flag::Int("http_port", 80,
                                    "HTTP port to serve on (defaults to 80), only used to get let's encrypt certificates");
bool* debugMode = platform::flag::Bool("debug", false, "Debug mode, disable let's encrypt, enable CORS and more logging");

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Fields of the answers the servers write themselves (the security headers).
http::Header ownAnswerHeaders;

// What SIGHUP does (reload the certificate files), set once serving starts.
std::mutex hangUpMu;
std::function<void()> onHangUp;

// Takes SIGINT, SIGTERM and SIGHUP on a thread of its own; they are blocked in
// every other thread (started later, so they inherit the mask). SIGINT and
// SIGTERM close the log file and end the process with status 0.
void startSignalWatcher(bool logToFile) {
  static sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  std::thread([logToFile] {
    for (;;) {
      int sig = 0;
      sigwait(&signals, &sig);
      if (sig == SIGHUP) {
        std::function<void()> hook;
        {
          std::lock_guard lock(hangUpMu);
          hook = onHangUp;
        }
        if (hook) hook();
        continue;
      }
      if (logToFile) {
        log::Logger.Println("--- Closing log ---");
        log::CloseFile();
      }
      std::fflush(stdout);
      std::_Exit(0);
    }
  }).detach();
}

// A listener that stops serving (most often: its port is taken) says why on
// standard error; a server silently missing a port is a fault to its operator.
void reportStopped(const char* listener, const std::expected<void, std::string>& served) {
  std::fprintf(stderr, "tessera: %s listener stopped: %s\n", listener,
               served ? "http: Server closed" : served.error().c_str());
  std::fflush(stderr);
}

// A plain-HTTP listener on its own thread. Without a name its errors are not
// reported (the debug mocks); with one, they end the process with status 1.
void serveInBackground(http::ServerConfig config, const char* name = nullptr) {
  std::thread([config = std::move(config), name] {
    http::Server server(config);
    auto served = server.ListenAndServe();
    if (name == nullptr) return;
    reportStopped(name, served);
    std::_Exit(1);
  }).detach();
}

[[noreturn]] void serveDebug(const http::Handler& root) {
  mocks::Init(*httpsPort);
  serveInBackground({.Addr = ":8090", .Handler = http::HandlerOf(mocks::CreateMockOAuth2())});
  std::fputs("Mock OAuth2 server Listening on: http://localhost:8090\n", stdout);
  serveInBackground({.Addr = ":8091", .Handler = http::HandlerOf(mocks::CreateMockAPI())});
  std::fputs("Mock API server Listening on: http://localhost:8091\n", stdout);
  std::fflush(stdout);

  http::Server server(http::ServerConfig{
      .Addr = ":" + std::to_string(*httpsPort),
      .Handler = log::Middleware(root),
      .CertFile = "./dev_certificates/localhost.crt",
      .KeyFile = "./dev_certificates/localhost.key",
      .OwnAnswerHeaders = ownAnswerHeaders,
  });
  auto served = server.ListenAndServeTLS();
  reportStopped("HTTPS", served);
  log::Logger.Fatal(served ? std::string("http: Server closed") : served.error());
}

// Production on a certificate of its own: TLS_CERT_FILE and TLS_KEY_FILE
// (PEM, the chain after the leaf), read again on SIGHUP.
[[noreturn]] void serveOwnCertificate(const http::Handler& root, const std::string& certFile,
                                      const std::string& keyFile) {
  if (certFile.empty() || keyFile.empty()) log::Logger.Fatal("TLS_CERT_FILE and TLS_KEY_FILE go together");
  auto files = std::make_shared<http::CertificateFiles>(certFile, keyFile);
  if (auto loaded = files->Reload(); !loaded) log::Logger.Fatal(loaded.error());
  {
    std::lock_guard lock(hangUpMu);
    onHangUp = [files] {
      if (auto loaded = files->Reload(); !loaded)
        log::Logger.Println("Certificate not reloaded, the previous one stays: ", loaded.error());
      else
        log::Logger.Println("Certificate reloaded from ", files->CertFile());
    };
  }
  serveInBackground({.Addr = ":" + std::to_string(*httpPort),
                     .Handler = http::RedirectToHttps(*httpsPort),
                     .ReadTimeout = std::chrono::seconds(60),
                     .WriteTimeout = std::chrono::seconds(60),
                     .IdleTimeout = std::chrono::seconds(120),
                     .OwnAnswerHeaders = ownAnswerHeaders},
                    "HTTP redirect");
  http::Server server(http::ServerConfig{
      .Addr = ":" + std::to_string(*httpsPort),
      .Handler = root,
      .ReadTimeout = std::chrono::seconds(1800),
      .WriteTimeout = std::chrono::seconds(18000),
      .IdleTimeout = std::chrono::seconds(120),
      .FixedCertificate = [files] { return files->Current(); },
      .MinTlsVersion = TLS1_2_VERSION,
      .OwnAnswerHeaders = ownAnswerHeaders,
  });
  auto served = server.ListenAndServeTLS();
  reportStopped("HTTPS", served);
  std::_Exit(1);
}

[[noreturn]] void serveProduction(const http::Handler& root) {
  if (const auto cert = env("TLS_CERT_FILE"), key = env("TLS_KEY_FILE"); !cert.empty() || !key.empty())
    serveOwnCertificate(root, cert, key);
  platform::acme::Options options;
  options.CacheDir = *letsCacheDir;
  if (auto dir = env("ACME_DIRECTORY_URL"); !dir.empty()) options.DirectoryURL = dir;
  options.CAFile = env("ACME_CA_FILE");
  // Only the served host gets certificates: every other name would be answered
  // 404 anyway, and open issuance lets strangers burn the authority's rate limits.
  if (auto host = env("HOSTNAME"); !host.empty()) options.HostPolicy = platform::acme::HostWhitelist({host});
  auto acme = std::make_shared<platform::acme::Manager>(options);

  // The challenge listener faces the internet too: slow clients must not hold
  // its connections forever.
  serveInBackground({.Addr = ":" + std::to_string(*httpPort),
                     .Handler = acme->HTTPHandler(),
                     .ReadTimeout = std::chrono::seconds(60),
                     .WriteTimeout = std::chrono::seconds(60),
                     .IdleTimeout = std::chrono::seconds(120)},
                    "ACME challenge");

  http::Server server(http::ServerConfig{
      .Addr = ":" + std::to_string(*httpsPort),
      .Handler = root,
      .ReadTimeout = std::chrono::seconds(1800),
      .WriteTimeout = std::chrono::seconds(18000),
      .IdleTimeout = std::chrono::seconds(120),
      .GetCertificate = [acme](const std::string& name) { return acme->GetCertificate(name); },
      .MinTlsVersion = TLS1_2_VERSION,
      .OwnAnswerHeaders = ownAnswerHeaders,
  });
  auto served = server.ListenAndServeTLS();
  reportStopped("HTTPS", served);
  std::_Exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  platform::flag::ParseOrExit(argc, argv);

  if (!logFile->empty()) log::SetFile(*logFile);
  startSignalWatcher(!logFile->empty());
  log::Logger.Println("--- Server is starting ---");
  log::Logger.Println("Main hostname is ", middlewares::GetFullHostname(env("HOSTNAME"), *httpsPort));
  log::CheckCityDatabase();

  tokens::Init("./configs/tokenskey.json", *debugMode);

  const rootmux::RootMux rootMux = rootmux::CreateRootMux("web");
  ownAnswerHeaders = rootMux.SecurityHeaders;

  if (*debugMode) serveDebug(rootMux.Mux);
  serveProduction(rootMux.Mux);
}
