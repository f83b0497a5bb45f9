#pragma once

// Starting the real binary in a scratch working directory and talking to it
// over real sockets with libcurl.

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessera::e2e {

namespace fs = std::filesystem;

using Env = std::map<std::string, std::string>;

// A TCP port that was free a moment ago (bound once and released). Anyone may
// take it before a server binds it: start servers through StartOnFreePort,
// which tries again when the server lost that race.
int FreePort();

// A working directory laid out as the server expects: web/ (a copy of the
// repository's web/ unless told otherwise), configs/ with users.json "[]",
// data/, dev_certificates/ with a self-signed localhost certificate. Removed
// on destruction.
class WorkDir {
 public:
  struct Options {
    bool copyWeb = true;
    bool certificates = true;
    bool dataDir = true;
    bool configsDir = true;
    // Further files (path relative to the directory -> content), written last.
    std::map<std::string, std::string> files = {};
  };
  WorkDir() : WorkDir(Options{}) {}
  explicit WorkDir(Options options);
  ~WorkDir();
  WorkDir(const WorkDir&) = delete;
  WorkDir& operator=(const WorkDir&) = delete;

  [[nodiscard]] const fs::path& Path() const { return path_; }
  void Write(const std::string& relative, const std::string& content) const;
  [[nodiscard]] std::string Read(const std::string& relative) const;

 private:
  fs::path path_;
};

// Path of the self-signed certificate that WorkDir copies (CA file for clients).
std::string DevCertificate();

struct ExitStatus {
  bool exited = false;  // false: killed by a signal or still running at the time limit
  int code = -1;
  int signal = 0;
};

// The binary running in a working directory, its standard output and error
// captured in files of that directory.
class Process {
 public:
  Process() = default;  // no process
  Process(const WorkDir& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;

  // Waits until this process itself listens on the TCP port (a connection
  // could reach someone else's socket); false when the process ended first,
  // or when another process holds the port and this one is still without it.
  // The limit only guards against a hang.
  bool WaitForPort(int port, std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Waits until the process no longer listens on port (it closed the
  // listener, or ended); the limit only guards against a hang.
  bool WaitForPortReleased(int port, std::chrono::milliseconds limit = std::chrono::seconds(120));
  // Sends sig and returns at once.
  void Signal(int sig) const;
  // Sends sig and waits for the end.
  ExitStatus Stop(int sig = 15, std::chrono::milliseconds limit = std::chrono::seconds(10));
  ExitStatus Wait(std::chrono::milliseconds limit = std::chrono::seconds(20));
  [[nodiscard]] bool Running();
  [[nodiscard]] int Pid() const { return pid_; }
  [[nodiscard]] std::string Stdout() const;
  [[nodiscard]] std::string Stderr() const;
  // Waits until standard output holds text.
  bool WaitForStdout(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  fs::path dir_;
  int pid_ = -1;
  std::optional<ExitStatus> status_;
};

// Starts the binary with args(port) on a port picked free, and again on
// another one while the process ends because its port was taken. fixedPorts
// are ports the process must hold as well (the debug mocks'); while another
// process holds one of them this one is stopped and started again until a
// limit. Throws when the server does not come up for any other reason.
struct Started {
  int port = 0;
  int plainPort = 0;  // StartOnFreePorts only
  Process process;
};
Started StartOnFreePort(const WorkDir& dir, const std::function<std::vector<std::string>(int port)>& args,
                        const std::map<std::string, std::string>& env = {}, const std::vector<int>& fixedPorts = {});
// The same with a second port picked free for the plain-HTTP listener.
Started StartOnFreePorts(const WorkDir& dir,
                         const std::function<std::vector<std::string>(int port, int plainPort)>& args,
                         const std::map<std::string, std::string>& env = {});

// The debug mocks' fixed ports.
inline constexpr int MockOAuth2Port = 8090;
inline constexpr int MockAPIPort = 8091;

// Runs the binary to its end (flag errors, start-up failures).
struct RunResult {
  ExitStatus status;
  std::string out;
  std::string err;
};
RunResult RunToEnd(const WorkDir& dir, std::vector<std::string> args, std::map<std::string, std::string> env = {},
                   std::chrono::milliseconds limit = std::chrono::seconds(20));

enum class Proto { Http1, Http2 };
std::string ProtoName(Proto p);

struct Response {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-case, in wire order
  std::string body;
  std::string httpVersion;  // "1.1" or "2"
  std::string error;        // libcurl's error text when the transfer failed

  // First value of a header (name in any case), or nullopt.
  [[nodiscard]] std::optional<std::string> Header(std::string_view name) const;
  [[nodiscard]] std::vector<std::string> Headers(std::string_view name) const;
  [[nodiscard]] bool Has(std::string_view name) const { return Header(name).has_value(); }
};

struct Request {
  std::string method = "GET";
  std::string path = "/";  // request target
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  // The name the client connects to; resolved to 127.0.0.1 and used for the
  // Host header (with the port) and the TLS server name.
  std::string host = "localhost";
  Proto proto = Proto::Http1;
  bool tls = true;
  std::chrono::milliseconds timeout = std::chrono::seconds(30);
  // The client's own address on this machine (e.g. 127.0.0.3); empty: the system's choice.
  std::string localAddress = {};
};

// One request over a new connection; redirects are not followed and the
// server's certificate is not verified.
Response Do(int port, const Request& req);

// Shortcuts.
Response Get(int port, const std::string& path, Proto proto = Proto::Http1,
             std::vector<std::pair<std::string, std::string>> headers = {});

// The value of the Set-Cookie header for name ("name=value; ..."), or empty.
std::string SetCookie(const Response& r, std::string_view name);
// Just the cookie value from a Set-Cookie header line.
std::string CookieValue(const std::string& setCookie);

// A debug-mode server with its own working directory on a free port,
// holding the mocks' ports too (StartOnFreePort).
struct DebugServer {
  explicit DebugServer(std::map<std::string, std::string> env = {}, WorkDir::Options options = {},
                       std::vector<std::string> extraArgs = {});
  // Suites keep servers of derived types (with a store beside) behind this type.
  virtual ~DebugServer() = default;
  DebugServer(const DebugServer&) = delete;
  DebugServer& operator=(const DebugServer&) = delete;
  WorkDir dir;
  int port = 0;
  Process process;
};

// The port of the metrics listener (METRICS_ADDR) once the server has said it listens; 0 when it did not.
int MetricsPortOf(const Process& p);

// Output runs a shell command (a client such as nghttp) and returns what it
// wrote to standard output.
std::string Output(const std::string& command);

// Lines of a text, without their newlines.
std::vector<std::string> Lines(const std::string& text);

}  // namespace tessera::e2e
