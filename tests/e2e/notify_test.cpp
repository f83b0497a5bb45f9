// The service manager's readiness protocol: the real server tells the socket
// in NOTIFY_SOCKET that it is ready, and that it is stopping.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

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
    // Each message then carries its sender's process id.
    const int on = 1;
    bound_ = bound_ && setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof on) == 0;
  }
  ~NotifySocket() {
    if (fd_ >= 0) close(fd_);
    fs::remove(path_);
  }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  [[nodiscard]] bool Bound() const { return bound_; }
  [[nodiscard]] const fs::path& Path() const { return path_; }

  // The next message sent by process pid, or empty when none arrives within
  // the limit. Messages of other senders (earlier starts of a test server
  // that lost its port) are skipped, as systemd skips all but the main PID's.
  std::string Receive(int pid, int limitMs = 20000) const {
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, limitMs) != 1) return {};
      char buf[4096];
      iovec iov{buf, sizeof buf};
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = recvmsg(fd_, &msg, 0);
      if (n <= 0) return {};
      int sender = -1;
      for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_CREDENTIALS) {
          ucred cred{};
          std::memcpy(&cred, CMSG_DATA(c), sizeof cred);
          sender = cred.pid;
        }
      }
      if (sender == pid) return std::string(buf, static_cast<std::size_t>(n));
    }
  }

 private:
  fs::path path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(Notify, ReadyOnceListeningStoppingOnTheSignal) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int signal;
  };
  const std::vector<Case> cases = {
      {"SIGTERM with a log file", {"-log_file", "server.log"}, SIGTERM},
      {"SIGTERM without a log file", {}, SIGTERM},
      {"SIGINT", {}, SIGINT},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WorkDir dir;
    NotifySocket sock(dir.Path() / "notify.sock");
    ASSERT_TRUE(sock.Bound()) << sock.Path();
    DebugServer server(Env{{"NOTIFY_SOCKET", sock.Path().string()}}, {}, c.args);

    // The status names the version this build was made from.
    EXPECT_EQ(sock.Receive(server.process.Pid()),
              "READY=1\nSTATUS=serving, version " + std::string(platform::version::Version()));
    // Ready means answering.
    EXPECT_EQ(Get(server.port, "/").status, 200);

    const int pid = server.process.Pid();
    auto status = server.process.Stop(c.signal);
    EXPECT_EQ(sock.Receive(pid), "STOPPING=1");
    EXPECT_TRUE(status.exited);
    EXPECT_EQ(status.code, 0);
    if (!c.args.empty()) {
      auto lines = Lines(server.dir.Read("server.log"));
      ASSERT_FALSE(lines.empty());
      EXPECT_TRUE(lines.back().ends_with("--- Closing log ---")) << lines.back();
    }
  }
}

}  // namespace
}  // namespace tessera::e2e
