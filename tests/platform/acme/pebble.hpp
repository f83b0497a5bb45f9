#pragma once

// A local ACME authority for tests: pebble, with pebble-challtestsrv as its DNS
// server answering 127.0.0.1 for every name. Each instance gets its own ports,
// its own TLS certificate and its own temporary directory.

#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/ports.hpp"

extern char** environ;

namespace tessera::testing {

// A port that was free a moment ago (TCP or UDP); see support/ports.hpp.
inline int FreePort(int type = SOCK_STREAM) { return CandidatePort(type); }

inline std::string MakeTempDir(const std::string& stem) {
  std::string tmpl = (std::filesystem::temp_directory_path() / (stem + "-XXXXXX")).string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  return tmpl;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

// Starts argv[0] with extra environment variables, output to logPath.
inline pid_t Spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                   const std::string& logPath, const std::string& cwd = {}) {
  std::vector<std::string> envText;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv = *e;
    if (!env.contains(kv.substr(0, kv.find('=')))) envText.push_back(kv);
  }
  for (const auto& [k, v] : env) envText.push_back(k + "=" + v);
  std::vector<char*> args, envp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + argv[0]);
  return pid;
}

inline void Stop(pid_t& pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) {
      pid = 0;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  pid = 0;
}

struct FetchResult {
  long Status = 0;
  std::string Body;
  std::string Error;
};

// One GET over libcurl. resolveTo pins the URL's host to 127.0.0.1 for the given port.
inline FetchResult Fetch(const std::string& url, const std::string& caFile, const std::string& resolve = {}) {
  FetchResult out;
  CURL* h = curl_easy_init();
  curl_slist* res = resolve.empty() ? nullptr : curl_slist_append(nullptr, resolve.c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  if (!caFile.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
  if (res != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, res);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        static_cast<std::string*>(u)->append(d, s * n);
        return s * n;
      });
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &out.Body);
  CURLcode rc = curl_easy_perform(h);
  if (rc != CURLE_OK) out.Error = curl_easy_strerror(rc);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &out.Status);
  curl_slist_free_all(res);
  curl_easy_cleanup(h);
  return out;
}

class Pebble {
 public:
  // httpPort: where pebble sends its HTTP-01 validation requests.
  // nonceRejectPercent: good nonces refused as bad; authzReusePercent: valid authorisations reused.
  explicit Pebble(int httpPort, int nonceRejectPercent = 0, int authzReusePercent = 0) : httpPort_(httpPort) {
    dir_ = MakeTempDir("pebble");
    // Pebble's own certificate; it doubles as the trust anchor clients need.
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=pebble"
        " -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -addext basicConstraints=critical,CA:TRUE"
        " -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/cert.pem >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0)
      throw std::runtime_error("openssl could not make pebble's certificate");

    // Its ports were only free when picked: when pebble or its DNS server
    // lost one to another process, both start again on new ones.
    std::string lost;
    for (int race = 0;; ++race) {
      if (race == 20) throw std::runtime_error("pebble kept losing its ports:\n" + lost);
      if (startOnce(nonceRejectPercent, authzReusePercent)) break;
      lost += Log() + ReadFile(dir_ + "/challtestsrv.log");
      Stop(pebble_);
      Stop(dns_);
    }

    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (Fetch(DirectoryURL(), CAFile()).Status != 200) {
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("pebble did not start: " + Log());
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    auto root = Fetch("https://127.0.0.1:" + std::to_string(mgmtPort_) + "/roots/0", CAFile());
    if (root.Status != 200) throw std::runtime_error("no root from pebble");
    WriteFile(dir_ + "/root.pem", root.Body);
  }
  ~Pebble() {
    Stop(pebble_);
    Stop(dns_);
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Pebble(const Pebble&) = delete;
  Pebble(Pebble&&) = delete;
  Pebble& operator=(const Pebble&) = delete;

  [[nodiscard]] std::string DirectoryURL() const {
    return "https://127.0.0.1:" + std::to_string(acmePort_) + "/dir";
  }
  // Trust anchor for pebble's own HTTPS interface.
  [[nodiscard]] std::string CAFile() const { return dir_ + "/cert.pem"; }
  // The root that issued certificates chain to.
  [[nodiscard]] std::string RootFile() const { return dir_ + "/root.pem"; }
  [[nodiscard]] std::string Log() const { return ReadFile(dir_ + "/pebble.log"); }
  // Orders taken so far.
  [[nodiscard]] int Orders() const {
    const std::string log = Log();
    int n = 0;
    for (auto at = log.find("Added order"); at != std::string::npos; at = log.find("Added order", at + 1)) ++n;
    return n;
  }
  [[nodiscard]] int HTTPPort() const { return httpPort_; }

 private:
  // One start on newly picked ports: true once both processes hold theirs,
  // false when one lost a port race; throws on any other failure.
  bool startOnce(int nonceRejectPercent, int authzReusePercent) {
    acmePort_ = FreePort();
    mgmtPort_ = FreePort();
    const int dnsPort = FreePort(SOCK_DGRAM);
    const int challMgmt = FreePort();
    WriteFile(dir_ + "/config.json",
              R"({"pebble":{"listenAddress":"127.0.0.1:)" + std::to_string(acmePort_) +
                  R"(","managementListenAddress":"127.0.0.1:)" + std::to_string(mgmtPort_) +
                  R"(","certificate":")" + dir_ + R"(/cert.pem","privateKey":")" + dir_ +
                  R"(/key.pem","httpPort":)" + std::to_string(httpPort_) + R"(,"tlsPort":)" +
                  std::to_string(FreePort()) +
                  R"(,"ocspResponderURL":"","externalAccountBindingRequired":false}})");
    // Truncated, so that a lost race is read from this start's logs only.
    WriteFile(dir_ + "/challtestsrv.log", "");
    WriteFile(dir_ + "/pebble.log", "");
    dns_ = Spawn({"/usr/bin/pebble-challtestsrv", "-dns01", "127.0.0.1:" + std::to_string(dnsPort), "-http01",
                  "", "-https01", "", "-tlsalpn01", "", "-management",
                  "127.0.0.1:" + std::to_string(challMgmt), "-defaultIPv4", "127.0.0.1", "-defaultIPv6", ""},
                 {}, dir_ + "/challtestsrv.log");
    pebble_ = Spawn({"/usr/bin/pebble", "-config", dir_ + "/config.json", "-dnsserver",
                     "127.0.0.1:" + std::to_string(dnsPort), "-strict=false"},
                    {{"PEBBLE_VA_NOSLEEP", "1"},
                     {"PEBBLE_WFE_NONCEREJECT", std::to_string(nonceRejectPercent)},
                     {"PEBBLE_AUTHZREUSE", std::to_string(authzReusePercent)}},
                    dir_ + "/pebble.log");
    const struct {
      pid_t* pid;
      int port;
      int type;
    } wanted[] = {{&dns_, dnsPort, SOCK_DGRAM}, {&dns_, challMgmt, SOCK_STREAM}, {&pebble_, acmePort_, SOCK_STREAM},
                  {&pebble_, mgmtPort_, SOCK_STREAM}};
    // The limit only guards against a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (const auto& w : wanted) {
      while (!HoldsPort(*w.pid, w.port, w.type)) {
        if (::waitpid(*w.pid, nullptr, WNOHANG) == *w.pid) {
          *w.pid = 0;
          if (LostPortRace(Log() + ReadFile(dir_ + "/challtestsrv.log"))) return false;
          throw std::runtime_error("pebble did not start: " + Log() + ReadFile(dir_ + "/challtestsrv.log"));
        }
        if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("pebble did not start: " + Log());
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    return true;
  }

  int httpPort_;
  int acmePort_ = 0;
  int mgmtPort_ = 0;
  std::string dir_;
  pid_t dns_ = 0;
  pid_t pebble_ = 0;
};

}  // namespace tessera::testing
