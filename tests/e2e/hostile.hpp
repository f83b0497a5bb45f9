#pragma once

// Tools of the attack suites: raw TCP/TLS connections that send exactly the
// bytes an attacker would (from any 127.x.y.z source address), a probe client
// that keeps asking for a page while an attack runs, and the server process's
// resident memory, threads and descriptors.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "e2e/support.hpp"

namespace tessera::e2e::hostile {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Under the sanitizers freed memory sits in quarantine: memory bounds are
// checked by the plain build only.
inline bool Sanitized() { return std::getenv("TESSERA_SANITIZED") != nullptr; }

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
    // A write to a connection the server closed must fail, not end the test.
    static const bool noSigpipe = (std::signal(SIGPIPE, SIG_IGN), true);
    (void)noSigpipe;
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) throw std::runtime_error("socket");
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Blocking calls (connect, the handshake, a write into a full window) give up rather than hang a test.
    timeval tv{20, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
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

// An HTTP/2 client for attacks: streams whose body never comes, windows that
// never open, resets right after the request, header blocks made of indexed
// references. Pumped from the calling thread.
class H2Attacker {
 public:
  struct Options {
    std::string localAddress;
    std::uint32_t initialWindow = 65535;  // the stream window the server may fill
  };

  H2Attacker(int port, Options o)
      : conn_(port, RawConn::Options{.localAddress = o.localAddress, .alpn = "h2"}) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // Stalled windows stay stalled: nothing is acknowledged on our own.
    if (o.initialWindow == 0) nghttp2_option_set_no_auto_window_update(opt, 1);
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry st[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, o.initialWindow}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, st, 1);
    if (conn_.Ok()) Flush();
  }
  ~H2Attacker() { nghttp2_session_del(session_); }
  H2Attacker(const H2Attacker&) = delete;
  H2Attacker& operator=(const H2Attacker&) = delete;

  [[nodiscard]] bool Ok() const { return conn_.Ok() && !closed_; }

  enum class Body { None, Stalled, Given };
  // Queues a request; Stalled sends HEADERS without END_STREAM and never a byte of the body.
  std::int32_t Open(const std::string& method, const std::string& path,
                    std::vector<std::pair<std::string, std::string>> extra = {}, Body kind = Body::None,
                    std::string body = {}) {
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", method}, {":scheme", "https"}, {":path", path}, {":authority", "localhost"}};
    for (auto& e : extra) all.push_back(std::move(e));
    std::vector<nghttp2_nv> nva;
    for (auto& [k, v] : all)
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    nghttp2_data_provider prd{};
    auto up = std::make_unique<Upload>(Upload{std::move(body), 0, kind == Body::Stalled});
    prd.source.ptr = up.get();
    prd.read_callback = readUpload;
    const auto id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(),
                                           kind == Body::None ? nullptr : &prd, nullptr);
    if (id > 0) uploads_[id] = std::move(up);
    return id;
  }
  void Reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Sends what is queued; false once the connection is gone.
  bool Flush() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return !(closed_ = true);
      if (n == 0) return true;
      if (!conn_.Send({reinterpret_cast<const char*>(data), static_cast<std::size_t>(n)}))
        return !(closed_ = true);
    }
  }
  // Reads and answers frames for a while (or until the connection ends).
  void Pump(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    char buf[16384];
    while (!closed_ && Clock::now() < end) {
      Flush();
      const int n = conn_.Read(buf, sizeof buf, 20ms);
      if (n < 0) {
        closed_ = true;
        break;
      }
      if (n > 0 && nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf), n) < 0)
        closed_ = true;
    }
  }
  // Writes bytes as they are, past the session (frames it would never send).
  bool SendRaw(std::string_view bytes) { return conn_.Send(bytes) || !(closed_ = true); }
  // Reads and drops what the server sends, without answering, for a while.
  void Drain(std::chrono::milliseconds span) {
    const auto end = Clock::now() + span;
    char buf[16384];
    while (!closed_ && Clock::now() < end) {
      if (conn_.Read(buf, sizeof buf, 20ms) < 0) closed_ = true;
    }
  }
  [[nodiscard]] bool Closed() const { return closed_; }
  // Streams the peer has told about so far.
  [[nodiscard]] std::uint32_t MaxConcurrentStreams() {
    return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }

  int answered = 0;  // streams with a final status
  int refused = 0;   // closed by REFUSED_STREAM
  int resetByPeer = 0;
  int retryAfter = 0;  // answers with a Retry-After header
  std::map<int, int> statuses;
  bool goAway = false;
  std::uint32_t goAwayCode = 0;

 private:
  struct Upload {
    std::string data;
    std::size_t pos;
    bool stalled;
  };
  static H2Attacker& self(void* p) { return *static_cast<H2Attacker*>(p); }
  static int onHeader(nghttp2_session*, const nghttp2_frame*, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == "retry-after")
      ++self(user).retryAfter;
    if (std::string_view(reinterpret_cast<const char*>(name), namelen) == ":status") {
      const int status = std::stoi(std::string(reinterpret_cast<const char*>(value), valuelen));
      if (status >= 200) {
        ++self(user).answered;
        ++self(user).statuses[status];
      }
    }
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t, uint32_t code, void* user) {
    if (code == NGHTTP2_REFUSED_STREAM) ++self(user).refused;
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    if (f->hd.type == NGHTTP2_RST_STREAM) ++self(user).resetByPeer;
    if (f->hd.type == NGHTTP2_GOAWAY) {
      self(user).goAway = true;
      self(user).goAwayCode = f->goaway.error_code;
    }
    return 0;
  }
  static ssize_t readUpload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto* up = static_cast<Upload*>(source->ptr);
    if (up->stalled) return NGHTTP2_ERR_DEFERRED;
    const std::size_t n = std::min(length, up->data.size() - up->pos);
    std::memcpy(buf, up->data.data() + up->pos, n);
    up->pos += n;
    if (up->pos == up->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  RawConn conn_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, std::unique_ptr<Upload>> uploads_;
  bool closed_ = false;
};

// One HTTP/2 frame: type, flags, stream id, payload.
inline std::string Frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream,
                         std::string_view payload) {
  std::string f;
  const auto n = static_cast<std::uint32_t>(payload.size());
  f += static_cast<char>(n >> 16);
  f += static_cast<char>(n >> 8);
  f += static_cast<char>(n);
  f += static_cast<char>(type);
  f += static_cast<char>(flags);
  f += static_cast<char>((stream >> 24) & 0x7f);
  f += static_cast<char>(stream >> 16);
  f += static_cast<char>(stream >> 8);
  f += static_cast<char>(stream);
  f += payload;
  return f;
}

// A header block of literal fields without indexing (names and values below 127 bytes).
inline std::string LiteralHeaders(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string b;
  for (const auto& [k, v] : fields) {
    b += '\0';
    b += static_cast<char>(k.size());
    b += k;
    b += static_cast<char>(v.size());
    b += v;
  }
  return b;
}

inline std::string RequestHeaders(const std::string& method, const std::string& path) {
  return LiteralHeaders(
      {{":method", method}, {":scheme", "https"}, {":path", path}, {":authority", "localhost"}});
}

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
          if (stats_.failures.size() < 5) stats_.failures.push_back(std::to_string(r.status) + " " + r.error);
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

// A file big enough that a client that does not read leaves most of it unsent.
inline const std::string kBigFile(1 << 20, 'b');

// Production mode on the development certificate as its own (TLS_CERT_FILE),
// with small limits for slow clients; extra settings override them. No fixed
// port is needed, unlike debug mode's mocks.
struct ProductionServer {
  explicit ProductionServer(Env extra = {}) : dir(WorkDir::Options{.files = {{"web/big.bin", kBigFile}}}) {
    Env env = {{"HOSTNAME", "localhost"},
               {"TLS_CERT_FILE", "dev_certificates/localhost.crt"},
               {"TLS_KEY_FILE", "dev_certificates/localhost.key"},
               {"HEADER_TIMEOUT", "1"},
               {"MAX_CONNS_PER_IP", "8"}};
    for (auto& [k, v] : extra) env[k] = v;
    started = StartOnFreePort(
        dir,
        [this](int port) {
          plain = FreePort();
          return std::vector<std::string>{"-https_port", std::to_string(port), "-http_port",
                                          std::to_string(plain)};
        },
        env);
    InstallCityDatabase(dir);
  }
  [[nodiscard]] int port() const { return started.port; }
  [[nodiscard]] int plainPort() const { return plain; }
  [[nodiscard]] Usage usage() const { return UsageOf(started.process.Pid()); }
  [[nodiscard]] bool running() { return started.process.Running(); }

  WorkDir dir;
  int plain = 0;
  Started started;
};

// Every probe answered during the attack; its latencies go to the log of the run.
inline void ExpectServed(Probe& probe, const std::string& attack) {
  const Probe::Stats s = probe.Stop();
  EXPECT_EQ(s.failed, 0) << attack << ": " << (s.failures.empty() ? "" : s.failures.front());
  EXPECT_GT(s.answered, 0) << attack;
  std::printf("[ probe    ] %s: %d answers, median %lld ms, worst %lld ms\n", attack.c_str(), s.answered,
              static_cast<long long>(s.median.count()), static_cast<long long>(s.worst.count()));
}

}  // namespace tessera::e2e::hostile
