// The service manager's readiness protocol: the real server tells the socket
// in NOTIFY_SOCKET that it is ready, and that it is stopping.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "e2e/support.hpp"
#include "platform/version/version.hpp"

namespace tessera::e2e {
namespace {

// A datagram socket bound to a path, as systemd's notification socket is.
class NotifySocket {
 public:
  explicit NotifySocket(fs::path path) : path_(std::move(path)) {
    fd_ = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
    bound_ = fd_ >= 0 && path_.string().size() < sizeof addr.sun_path &&
             bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    fs::remove(path_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  [[nodiscard]] bool Bound() const { return bound_; }
  [[nodiscard]] const fs::path& Path() const { return path_; }

  // The next message, or empty when none arrives within the limit.
  std::string Receive(int limitMs = 20000) const {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, limitMs) != 1) return {};
    char buf[4096];
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Notify, ReadyOnceListeningStoppingOnTheSignal) {
  WorkDir dir;
  NotifySocket sock(dir.Path() / "notify.sock");
  ASSERT_TRUE(sock.Bound()) << sock.Path();
  DebugServer server(Env{{"NOTIFY_SOCKET", sock.Path().string()}}, {}, {"-log_file", "server.log"});

  // The status names the version this build was made from.
  EXPECT_EQ(sock.Receive(), "READY=1\nSTATUS=serving, version " + std::string(platform::version::Version()));
  // Ready means answering.
  EXPECT_EQ(Get(server.port, "/").status, 200);

  auto status = server.process.Stop(SIGTERM);
  EXPECT_EQ(sock.Receive(), "STOPPING=1");
  EXPECT_TRUE(status.exited);
  EXPECT_EQ(status.code, 0);
  auto lines = Lines(server.dir.Read("server.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with("--- Closing log ---")) << lines.back();
}

}  // namespace
}  // namespace tessera::e2e
