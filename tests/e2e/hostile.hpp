#pragma once

// Tools of the attack suites: raw TCP/TLS connections that send exactly the
// bytes an attacker would (from any 127.x.y.z source address), a probe client
// that keeps asking for a page while an attack runs, and the server process's
// resident memory, threads and descriptors.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support.hpp"

namespace tessera::e2e::hostile {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One connection to 127.0.0.1:port, TLS (ALPN http/1.1) unless told otherwise.
class RawConn {
 public:
  struct Options {
    std::string localAddress;  // empty: the system's choice
    bool tls = true;
    bool handshake = true;  // false: TCP only, nothing sent (an idle TLS client)
    int receiveBuffer = 0;  // SO_RCVBUF, for clients that read slowly
    std::string alpn = "http/1.1";
  };

  explicit RawConn(int port) : RawConn(port, Options{}) {}
  RawConn(int port, Options o) : opts_(std::move(o)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (opts_.receiveBuffer > 0)
      setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &opts_.receiveBuffer, sizeof opts_.receiveBuffer);
    if (!opts_.localAddress.empty()) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      inet_pton(AF_INET, opts_.localAddress.c_str(), &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        throw std::runtime_error("bind " + opts_.localAddress);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      failed_ = true;
      return;
    }
    if (!opts_.tls || !opts_.handshake) return;
    ctx_ = SSL_CTX_new(TLS_client_method());
    std::string wire(1, static_cast<char>(opts_.alpn.size()));
    wire += opts_.alpn;
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) failed_ = true;
  }
  ~RawConn() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (ctx_ != nullptr) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  // False when the connection or its handshake failed.
  [[nodiscard]] bool Ok() const { return !failed_; }

  bool Send(std::string_view data) {
    while (!data.empty()) {
      const int w = ssl_ != nullptr ? SSL_write(ssl_, data.data(), static_cast<int>(data.size()))
                                    : static_cast<int>(::send(fd_, data.data(), data.size(), MSG_NOSIGNAL));
      if (w <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(w));
    }
    return true;
  }

  // Bytes within limit: >0 data, 0 nothing yet, -1 closed or failed.
  int Read(char* buf, int n, std::chrono::milliseconds limit) {
    if (ssl_ == nullptr || SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(limit.count()));
      if (rc == 0) return 0;
      if (rc < 0) return -1;
    }
    const int r = ssl_ != nullptr ? SSL_read(ssl_, buf, n) : static_cast<int>(::recv(fd_, buf, n, 0));
    if (r > 0) return r;
    if (ssl_ != nullptr && SSL_get_error(ssl_, r) == SSL_ERROR_WANT_READ) return 0;
    return -1;
  }

  // Everything the server sends until it closes, or until limit passes.
  // closed tells which one ended the read.
  std::string ReadUntilClose(std::chrono::milliseconds limit, bool* closed = nullptr) {
    std::string out;
    const auto end = Clock::now() + limit;
    char buf[16384];
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) break;
      const int n = Read(buf, sizeof buf, std::min(left, std::chrono::milliseconds(200)));
      if (n < 0) {
        if (closed != nullptr) *closed = true;
        return out;
      }
      out.append(buf, static_cast<std::size_t>(std::max(n, 0)));
    }
    if (closed != nullptr) *closed = false;
    return out;
  }

  // Reads one answer's head (and a Content-Length body) within limit.
  std::string ReadAnswer(std::chrono::milliseconds limit = 20s) {
    std::string out;
    const auto end = Clock::now() + limit;
    char buf[16384];
    while (Clock::now() < end) {
      if (auto head = out.find("\r\n\r\n"); head != std::string::npos) {
        std::size_t length = 0;
        std::string lower = out.substr(0, head);
        std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
        if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos)
          length = std::stoul(lower.substr(cl + 17));
        if (out.size() >= head + 4 + length) return out.substr(0, head + 4 + length);
      }
      const int n = Read(buf, sizeof buf, 200ms);
      if (n < 0) break;
      out.append(buf, static_cast<std::size_t>(std::max(n, 0)));
    }
    return out;
  }

  // True when the server closed the connection within limit (data before the
  // close is read and dropped).
  bool ClosedWithin(std::chrono::milliseconds limit) {
    bool closed = false;
    ReadUntilClose(limit, &closed);
    return closed;
  }

 private:
  Options opts_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool failed_ = false;
};

// The status code of a raw HTTP/1.1 answer, 0 when there is none.
inline int StatusOf(const std::string& answer) {
  if (!answer.starts_with("HTTP/1.1 ") || answer.size() < 12) return 0;
  return std::stoi(answer.substr(9, 3));
}

// The value of a header in a raw answer's head (name in any case), or "".
inline std::string HeaderOf(const std::string& answer, std::string name) {
  std::string lower = answer.substr(0, answer.find("\r\n\r\n"));
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  const auto at = lower.find("\r\n" + name + ":");
  if (at == std::string::npos) return {};
  const auto start = at + 3 + name.size();
  std::string v = answer.substr(start, answer.find("\r\n", start) - start);
  while (!v.empty() && v.front() == ' ') v.erase(v.begin());
  return v;
}

// A client that asks for a page over a fresh TLS connection, again and again,
// while an attack runs. The attack "keeps the server" when every probe gets
// its answer; the latencies go to the report, not into assertions.
class Probe {
 public:
  explicit Probe(int port, std::string path = "/", std::string localAddress = "127.0.0.2")
      : port_(port), path_(std::move(path)), local_(std::move(localAddress)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Probe() { Stop(); }

  struct Stats {
    int answered = 0;
    int failed = 0;
    std::vector<std::string> failures;
    std::chrono::milliseconds worst{0};
    std::chrono::milliseconds median{0};
  };

  Stats Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mu_);
    Stats s = stats_;
    if (!latencies_.empty()) {
      auto sorted = latencies_;
      std::sort(sorted.begin(), sorted.end());
      s.median = sorted[sorted.size() / 2];
      s.worst = sorted.back();
    }
    return s;
  }

 private:
  void run() {
    while (!stop_) {
      Request req;
      req.path = path_;
      req.localAddress = local_;
      // Generous: the attack may slow an answer, it must not prevent it.
      req.timeout = 10s;
      const auto start = Clock::now();
      auto r = Do(port_, req);
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
      {
        std::lock_guard lock(mu_);
        if (r.status == 200) {
          ++stats_.answered;
          latencies_.push_back(took);
        } else {
          ++stats_.failed;
          if (stats_.failures.size() < 5)
            stats_.failures.push_back(std::to_string(r.status) + " " + r.error);
        }
      }
      std::this_thread::sleep_for(50ms);
    }
  }

  int port_;
  std::string path_, local_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Stats stats_;
  std::vector<std::chrono::milliseconds> latencies_;
  std::thread thread_;
};

// Resident memory (KiB), threads and open descriptors of a process.
struct Usage {
  long rssKiB = 0;
  long peakRssKiB = 0;
  int threads = 0;
  int descriptors = 0;
};

inline Usage UsageOf(int pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  while (status >> key) {
    if (key == "VmRSS:") status >> u.rssKiB;
    if (key == "VmHWM:") status >> u.peakRssKiB;
    if (key == "Threads:") status >> u.threads;
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++u.descriptors;
  return u;
}

// Sign-ins from addresses other than 127.0.0.1 look the client up in the city
// database: give the working directory the small one the location tests use.
inline void InstallCityDatabase(const WorkDir& dir) {
  const auto target = dir.Path() / "configs" / "ipgeodatabase";
  std::filesystem::create_directories(target);
  const std::string cmd = "perl '" TESSERA_SOURCE_DIR "/tests/log/fixtures/make-city-db.pl' '" +
                          (target / "GeoLite2-City.mmdb").string() + "' >/dev/null 2>&1";
  if (std::system(cmd.c_str()) != 0) throw std::runtime_error("cannot make the city database: " + cmd);
}

// 127.0.<a>.<b> for the i-th attacking address, away from the probe's 127.0.0.2.
inline std::string AttackerAddress(int i) {
  return "127.0." + std::to_string(10 + i / 250) + "." + std::to_string(1 + i % 250);
}

}  // namespace tessera::e2e::hostile
