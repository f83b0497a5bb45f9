/*
 * Gives the end-to-end tests a temporary work directory, a server process running in it and an
 * HTTP client to question it. WorkDir lays out the files, spawn forks the server with its output
 * redirected into that directory, and Process owns the child until it has been reaped. Starting on
 * picked ports is a retry loop, because another process may take a port between the pick and the
 * bind. Do performs one libcurl request, and its callbacks fill the Response that the lookup
 * helpers read. A WorkDir must outlive the processes started in it, since its destructor deletes
 * the tree.
 */
#include "e2e/support.hpp"

#include "support/ports.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

namespace tessera::e2e {

namespace {

// A file that cannot be opened gives an empty string, so callers can poll for output that does not
// exist yet.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Generated once per test process; every WorkDir copies it.
const fs::path& certDir() {
  // Initialisation of a local static runs once even with several threads. If it throws, the next
  // call tries again with a new directory.
  static const fs::path dir = [] {
    char tmpl[] = "/tmp/tessera-certs-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    fs::path d = tmpl;
    // The key is left unencrypted, so it loads without a passphrase. The certificate names both
    // localhost and 127.0.0.1.
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 30 -subj /CN=localhost "
        "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
        (d / "localhost.key").string() + " -out " + (d / "localhost.crt").string() + " >/dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl could not make the test certificate");
    return d;
  }();
  return dir;
}

void ensureCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// The pointers borrow from v, so v must stay alive and unchanged while they are in use. The
// closing null is what execve needs to find the end.
std::vector<char*> cStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// The child's environment: a small fixed base plus what the test asks for, so
// that the caller's HOSTNAME and the like never leak in.
std::vector<std::string> childEnv(const std::map<std::string, std::string>& env) {
  std::map<std::string, std::string> all = {{"PATH", "/usr/local/bin:/usr/bin:/bin"}, {"LANG", "C.UTF-8"}};
  // Sanitizer settings pass through, so that a sanitized binary reports the same way.
  for (const char* name : {"HOME", "ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* v = std::getenv(name)) all[name] = v;
  }
  // Applied last, so a value from the test replaces both the base and the passed-through settings.
  for (const auto& [k, v] : env) all[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : all) out.push_back(k + "=" + v);
  return out;
}

// Every string and array is built before the fork. The test process may have several threads, and
// allocating in the child could then block on a lock that another thread held.
int spawn(const fs::path& dir, std::vector<std::string> args, const std::map<std::string, std::string>& env) {
  args.insert(args.begin(), TESSERA_BINARY);
  auto envStrings = childEnv(env);
  auto argv = cStrings(args);
  auto envp = cStrings(envStrings);
  const std::string out = (dir / "stdout.txt").string();
  const std::string err = (dir / "stderr.txt").string();
  const std::string cwd = dir.string();
  // Taken before the fork, so that the child can tell whether its parent has already gone.
  const pid_t parent = getpid();
  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // A test that dies takes its server along, so no orphan keeps a port
    // that the next suite needs.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl took effect sends no death signal; the changed parent id
    // reveals that case.
    if (getppid() != parent) _exit(127);
    // A signal mask survives both fork and exec, so signals blocked in the test would stay blocked
    // in the server.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (chdir(cwd.c_str()) != 0) _exit(127);
    int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (o < 0 || e < 0) _exit(127);
    dup2(o, 1);
    dup2(e, 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    // This returns only on failure, which the parent sees as exit code 127. It searches no PATH
    // and runs after chdir, so a relative TESSERA_BINARY would be looked up in the work directory.
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  return pid;
}

// The code is set only for a normal exit and the signal only for a death by signal.
ExitStatus decode(int status) {
  ExitStatus s;
  if (WIFEXITED(status)) {
    s.exited = true;
    s.code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    s.signal = WTERMSIG(status);
  }
  return s;
}

// No value means the child still runs; a default ExitStatus means waitpid failed, for instance
// because the child was reaped before. Success reaps the child, so callers must keep the result. A
// limit of zero makes one check without sleeping.
std::optional<ExitStatus> waitFor(int pid, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return decode(status);
    if (r < 0) return ExitStatus{};
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Called once per chunk, so it appends. Returning anything but the full byte count makes curl
// abort the transfer.
std::size_t onBody(char* p, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(p, size * n);
  return size * n;
}

// Curl passes one header line per call, without a terminating null. "Content-Range: bytes 3-5/10"
// is stored as "content-range" and "bytes 3-5/10".
std::size_t onHeader(char* p, std::size_t size, std::size_t n, void* user) {
  auto* r = static_cast<Response*>(user);
  std::string line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  if (line.starts_with("HTTP/")) {
    r->headers.clear();  // a 100 Continue came first
    return size * n;
  }
  // Only the first colon splits, as a value such as a URL may hold more. The blank line that ends
  // the headers has none and is skipped.
  auto colon = line.find(':');
  if (colon == std::string::npos) return size * n;
  std::string name = line.substr(0, colon);
  // HTTP/2 sends names in lower case and HTTP/1.1 in any case; storing one form lets the same
  // lookup serve both.
  std::transform(name.begin(), name.end(), name.begin(), ::tolower);
  std::string value = line.substr(colon + 1);
  value.erase(0, value.find_first_not_of(' '));
  r->headers.emplace_back(std::move(name), std::move(value));
  return size * n;
}

}  // namespace

// The port is only a candidate and is not reserved, so a caller must cope with losing it, as
// startOnPicked does.
int FreePort() { return testing::CandidatePort(); }

std::string DevCertificate() { return (certDir() / "localhost.crt").string(); }

WorkDir::WorkDir(Options options) {
  char tmpl[] = "/tmp/tessera-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
  if (options.copyWeb) {
    fs::copy(fs::path(TESSERA_SOURCE_DIR) / "web", path_ / "web", fs::copy_options::recursive);
  } else {
    fs::create_directories(path_ / "web");
  }
  if (options.configsDir) {
    fs::create_directories(path_ / "configs");
    Write("configs/users.json", "[]");
  }
  if (options.dataDir) fs::create_directories(path_ / "data");
  if (options.certificates) {
    fs::create_directories(path_ / "dev_certificates");
    fs::copy_file(certDir() / "localhost.crt", path_ / "dev_certificates/localhost.crt");
    fs::copy_file(certDir() / "localhost.key", path_ / "dev_certificates/localhost.key");
  }
  // Written last, so a test's files replace the copied web files and the default users.json.
  for (const auto& [relative, content] : options.files) Write(relative, content);
}

WorkDir::~WorkDir() {
  // The overload with an error code reports failure without throwing, which a destructor must not
  // do.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void WorkDir::Write(const std::string& relative, const std::string& content) const {
  // An absolute path would replace path_ in this join and write outside the work directory.
  const fs::path p = path_ / relative;
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::string WorkDir::Read(const std::string& relative) const { return readFile(path_ / relative); }

// Returns right after the fork. A binary that cannot be run shows up only later, as exit code 127.
Process::Process(const WorkDir& dir, std::vector<std::string> args, std::map<std::string, std::string> env)
    : dir_(dir.Path()) {
  pid_ = spawn(dir_, std::move(args), env);
}

Process::~Process() {
  // A moved-from object holds -1, and kill with -1 would signal every process the user may signal.
  // A stored status means the child is already reaped and its pid may belong to someone else.
  if (!status_ && pid_ > 0) {
    kill(pid_, SIGKILL);
    // SIGKILL always ends it, but a large sanitized process on a loaded
    // machine can take long to go: until it has, it holds its ports.
    int status = 0;
    // A signal can interrupt the wait, and giving up then would leave the child unreaped.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// The source is left with pid -1, so its destructor leaves the child running for the new owner.
Process::Process(Process&& other) noexcept
    : dir_(std::move(other.dir_)), pid_(std::exchange(other.pid_, -1)), status_(std::move(other.status_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    // The old process is killed and reaped when this local goes out of scope, so its ports are
    // free by the time the assignment returns.
    Process gone(std::move(*this));  // ends the process held so far
    dir_ = std::move(other.dir_);
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::move(other.status_);
  }
  return *this;
}

bool Process::Running() {
  if (status_) return false;
  // Storing the status matters: this check reaps the child, and its exit cannot be asked for a
  // second time.
  if (auto s = waitFor(pid_, std::chrono::milliseconds(0))) {
    status_ = s;
    return false;
  }
  return true;
}

// Succeeds only if this very process holds the port, so another server listening there is not
// mistaken for it.
bool Process::WaitForPort(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    // Read who holds the port before asking whether the process still runs:
    // a process that ended can hold nothing.
    const testing::Holder holder = testing::WhoHolds(pid_, port);
    if (!Running()) return false;
    if (holder == testing::Holder::This) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return false;
}

// True as soon as this process is not the holder, so a port it never held, or one since taken by
// another process, also counts as released.
bool Process::WaitForPortReleased(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (testing::WhoHolds(pid_, port) == testing::Holder::This) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void Process::Signal(int sig) const {
  if (!status_) kill(pid_, sig);
}

ExitStatus Process::Stop(int sig, std::chrono::milliseconds limit) {
  if (status_) return *status_;
  kill(pid_, sig);
  return Wait(limit);
}

// A timeout returns a default ExitStatus without storing it. The child keeps running, and a later
// Wait can still get the real result.
ExitStatus Process::Wait(std::chrono::milliseconds limit) {
  if (status_) return *status_;
  if (auto s = waitFor(pid_, limit)) {
    status_ = s;
    return *s;
  }
  return ExitStatus{};
}

// Each start in the same directory truncates these files, so they show the latest process started
// there, not necessarily this one.
std::string Process::Stdout() const { return readFile(dir_ / "stdout.txt"); }
std::string Process::Stderr() const { return readFile(dir_ / "stderr.txt"); }

// Looks at least once, even with a limit of zero. It does not notice that the process has ended,
// so missing text costs the full limit.
bool Process::WaitForStdout(const std::string& text, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  do {
    if (Stdout().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  } while (std::chrono::steady_clock::now() < end);
  return false;
}

RunResult RunToEnd(const WorkDir& dir, std::vector<std::string> args, std::map<std::string, std::string> env,
                   std::chrono::milliseconds limit) {
  const int pid = spawn(dir.Path(), std::move(args), env);
  RunResult r;
  if (auto s = waitFor(pid, limit)) {
    r.status = *s;
  } else {
    kill(pid, SIGKILL);
    // Reaps the killed child. The result's status is left untouched, while the output written up
    // to then is still returned.
    waitFor(pid, std::chrono::seconds(5));
  }
  r.out = readFile(dir.Path() / "stdout.txt");
  r.err = readFile(dir.Path() / "stderr.txt");
  return r;
}

std::string ProtoName(Proto p) { return p == Proto::Http1 ? "Http1" : "Http2"; }

// Returns the first match. A header sent with an empty value gives an empty string, which differs
// from no header at all.
std::optional<std::string> Response::Header(std::string_view name) const {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  for (const auto& [k, v] : headers) {
    if (k == lower) return v;
  }
  return std::nullopt;
}

// Keeps repeated headers in the order they arrived, which set-cookie needs and which also exposes
// duplicates.
std::vector<std::string> Response::Headers(std::string_view name) const {
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (k == lower) out.push_back(v);
  }
  return out;
}

// Each call uses a new handle, so no connection is shared between requests. A failed transfer does
// not throw: it sets error, and status is 0 if no response arrived.
Response Do(int port, const Request& req) {
  ensureCurl();
  Response r;
  CURL* c = curl_easy_init();
  const std::string url =
      std::string(req.tls ? "https://" : "http://") + req.host + ":" + std::to_string(port) + req.path;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // Curl would otherwise collapse "/../" and "/./" before sending, and the server would never see
  // such paths.
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_slist* resolve = nullptr;
  if (req.host != "127.0.0.1" && req.host.find(':') == std::string::npos) {
    const std::string entry = req.host + ":" + std::to_string(port) + ":127.0.0.1";
    resolve = curl_slist_append(resolve, entry.c_str());
    curl_easy_setopt(c, CURLOPT_RESOLVE, resolve);
  }
  if (!req.localAddress.empty()) curl_easy_setopt(c, CURLOPT_INTERFACE, ("host!" + req.localAddress).c_str());
  // The test certificate is self-signed, so verification against the system's authorities would
  // fail.
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
  // Redirects are returned as they come, so that tests can check the 301 and its location.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeout.count()));
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                   req.proto == Proto::Http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
  // Over TLS the handshake negotiates HTTP/2. Plain text has no such step, so the client must
  // speak it from the first byte.
  if (req.proto == Proto::Http2 && !req.tls) curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE);
  curl_slist* headers = nullptr;
  for (const auto& [k, v] : req.headers) {
    // In curl's list "Name:" removes a header, while "Name;" sends it with an empty value.
    const std::string line = v.empty() ? k + ";" : k + ": " + v;
    headers = curl_slist_append(headers, line.c_str());
  }
  // Removes the Expect header, so a large body is sent at once without waiting for a 100 Continue.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (req.method == "HEAD") {
    // With the method name alone curl would wait for a body that a HEAD response never has.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (req.body) {
    // Curl keeps this pointer and does not copy, so the body must live until the transfer ends.
    // The explicit size lets it contain null bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body->size()));
  }
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r);
  CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) r.error = curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  long version = 0;
  curl_easy_getinfo(c, CURLINFO_HTTP_VERSION, &version);
  r.httpVersion = version == CURL_HTTP_VERSION_2_0 ? "2" : "1.1";
  // The handle only refers to these lists, so they may be freed only after the transfer.
  curl_slist_free_all(headers);
  curl_slist_free_all(resolve);
  curl_easy_cleanup(c);
  return r;
}

Response Get(int port, const std::string& path, Proto proto, std::vector<std::pair<std::string, std::string>> headers) {
  Request req;
  req.path = path;
  req.proto = proto;
  req.headers = std::move(headers);
  return Do(port, req);
}

std::string SetCookie(const Response& r, std::string_view name) {
  // Including the equals sign keeps "id" from matching a cookie called "id2".
  const std::string prefix = std::string(name) + "=";
  for (const auto& v : r.Headers("set-cookie")) {
    if (v.starts_with(prefix)) return v;
  }
  return {};
}

std::string CookieValue(const std::string& setCookie) {
  auto eq = setCookie.find('=');
  if (eq == std::string::npos) return {};
  auto semi = setCookie.find(';', eq);
  // For "sid=abc=; Path=/" the first equals sign is at 3 and the semicolon at 8, so four
  // characters from 4 give "abc=".
  return setCookie.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
}

namespace {

// StartOnFreePort with `count` picked ports, handed to args in order.
Started startOnPicked(const WorkDir& dir, int count,
                      const std::function<std::vector<std::string>(const std::vector<int>&)>& args,
                      const std::map<std::string, std::string>& env, const std::vector<int>& fixedPorts) {
  // Each lost race costs one start; many in a row mean something else is wrong.
  constexpr int races = 20;
  // Fixed ports come free when the other holder (another test run's server)
  // stops; this only bounds a wait for one that never does.
  const auto fixedLimit = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::string lost;
  // Only a lost race counts as an attempt. Waiting for a fixed port goes round again without using
  // one up and is bounded by time instead.
  for (int race = 0; race < races;) {
    Started s;
    std::vector<int> picked;
    for (int n = 0; n < count; ++n) picked.push_back(FreePort());
    s.port = picked[0];
    s.plainPort = count > 1 ? picked[1] : 0;
    // The arguments are rebuilt on every round, because the ports in them change.
    s.process = Process(dir, args(picked), env);
    bool holds = true;
    for (int port : picked) holds = holds && s.process.WaitForPort(port);
    if (holds) {
      int taken = 0;
      for (int fixed : fixedPorts) {
        // The mocks give up silently on a taken port; the process then runs without it.
        while (taken == 0) {
          const testing::Holder h = testing::WhoHolds(s.process.Pid(), fixed);
          if (h == testing::Holder::This) break;
          // An ended process counts as a failure too, since it can no longer bind the port. While
          // nobody holds the port and the process runs, the loop keeps polling.
          if (h == testing::Holder::Other || !s.process.Running()) {
            taken = fixed;
            break;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
      }
      if (taken == 0) return s;
      if (std::chrono::steady_clock::now() > fixedLimit) {
        throw std::runtime_error("port " + std::to_string(taken) + " stays held by another process");
      }
      s.process = Process();  // killed, and waited for until it is gone
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
      continue;
    }
    // Gives a failing server time to exit, so that its error output is complete before it is
    // judged.
    s.process.Wait(std::chrono::seconds(10));
    const std::string err = s.process.Stderr();
    // Any failure other than a lost port would only repeat itself, so it is reported at once with
    // the server's output.
    if (!testing::LostPortRace(err)) {
      throw std::runtime_error("server did not start on port " + std::to_string(s.port) + "; stdout:\n" +
                               s.process.Stdout() + "\nstderr:\n" + err);
    }
    lost += err;
    ++race;
  }
  throw std::runtime_error("every port picked was taken before the server bound it:\n" + lost);
}

}  // namespace

Started StartOnFreePort(const WorkDir& dir, const std::function<std::vector<std::string>(int port)>& args,
                        const std::map<std::string, std::string>& env, const std::vector<int>& fixedPorts) {
  return startOnPicked(dir, 1, [&](const std::vector<int>& ports) { return args(ports[0]); }, env, fixedPorts);
}

Started StartOnFreePorts(const WorkDir& dir,
                         const std::function<std::vector<std::string>(int port, int plainPort)>& args,
                         const std::map<std::string, std::string>& env) {
  return startOnPicked(dir, 2, [&](const std::vector<int>& ports) { return args(ports[0], ports[1]); }, env, {});
}

DebugServer::DebugServer(std::map<std::string, std::string> env, WorkDir::Options options,
                         std::vector<std::string> extraArgs)
    : dir(options) {
  // Every debug server wants the same two mock ports, so only one can be fully up at a time.
  // Construction returns once this process holds both, or throws.
  auto started = StartOnFreePort(
      dir,
      [&](int p) {
        std::vector<std::string> args = {"-debug", "-https_port", std::to_string(p)};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return args;
      },
      env, {MockOAuth2Port, MockAPIPort});
  port = started.port;
  // Moving hands the child over; otherwise the local's destructor would kill it here.
  process = std::move(started.process);
}

// A final newline adds no empty entry, but blank lines inside are kept: "a\n\nb\n" gives "a", ""
// and "b".
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream ss(text);
  std::string line;
  while (std::getline(ss, line)) out.push_back(line);
  return out;
}

int MetricsPortOf(const Process& p) {
  EXPECT_TRUE(p.WaitForStdout("Metrics listening on ")) << p.Stdout();
  std::smatch m;
  // The match refers into this string, so it must be a named variable that outlives m.
  const std::string out = p.Stdout();
  // Requiring the newline keeps a half-written port number from being read as a whole one. With
  // "[::]:9090" the match runs to the last colon and gives 9090. No match returns 0.
  if (!std::regex_search(out, m, std::regex("Metrics listening on \\S*:(\\d+)\n"))) return 0;
  return std::stoi(m[1].str());
}

// The command's exit status is dropped, and a failed popen also gives an empty string, so callers
// can judge only by the text.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  for (std::size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

}  // namespace tessera::e2e
