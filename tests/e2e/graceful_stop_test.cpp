#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <string>
#include <thread>

#include "e2e/raw_tls.hpp"
#include "e2e/support.hpp"

namespace tessera::e2e {
namespace {

bool connectRefused(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<unsigned short>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool refused = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0;
  ::close(fd);
  return refused;
}

// A download that is in flight when SIGTERM (or SIGINT) arrives completes;
// the listener is closed at once; the process then ends with status 0 and,
// with a log file, "--- Closing log ---" as the last line.
TEST(GracefulStop, InFlightDownloadCompletesNewConnectionsAreRefused) {
  for (const int sig : {SIGTERM, SIGINT}) {
    WorkDir dir;
    // Far more than the socket buffers hold, so the server is still writing it.
    const std::string big(64 << 20, 'z');
    dir.Write("web/big.bin", big);
    Started started = StartOnFreePort(
        dir, [](int port) { return std::vector<std::string>{"-debug", "-https_port", std::to_string(port), "-log_file", "server.log"}; },
        {{"HOSTNAME", "localhost"}, {"SHUTDOWN_TIMEOUT", "120"}}, {MockOAuth2Port, MockAPIPort});
    const int port = started.port;
    Process& p = started.process;

    RawTls download(port);
    ASSERT_TRUE(download.Ok());
    ASSERT_TRUE(download.Send("GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"));
    std::string got = download.ReadUntil("\r\n\r\n");
    ASSERT_NE(got.find("HTTP/1.1 200 OK"), std::string::npos) << got.substr(0, 200);

    p.Signal(sig);
    // The listener goes away while the download is still held up by us.
    ASSERT_TRUE(p.WaitForPortReleased(port)) << "signal " << sig;
    EXPECT_TRUE(connectRefused(port)) << "signal " << sig;
    EXPECT_TRUE(p.Running()) << "the process waits for the download";

    got += download.ReadToClose();
    const auto bodyAt = got.find("\r\n\r\n") + 4;
    EXPECT_EQ(got.size() - bodyAt, big.size()) << "signal " << sig;

    ExitStatus s = p.Wait(std::chrono::seconds(30));
    EXPECT_TRUE(s.exited) << "signal " << sig;
    EXPECT_EQ(s.code, 0);
    auto lines = Lines(dir.Read("server.log"));
    ASSERT_FALSE(lines.empty());
    EXPECT_TRUE(lines.back().ends_with(" --- Closing log ---")) << lines.back();
  }
}

// A second signal ends the process at once, the download cut short.
TEST(GracefulStop, SecondSignalStopsAtOnce) {
  WorkDir dir;
  dir.Write("web/big.bin", std::string(32 << 20, 'z'));
  Started started = StartOnFreePort(
      dir, [](int port) { return std::vector<std::string>{"-debug", "-https_port", std::to_string(port), "-log_file", "server.log"}; },
      {{"HOSTNAME", "localhost"}, {"SHUTDOWN_TIMEOUT", "600"}}, {MockOAuth2Port, MockAPIPort});
  const int port = started.port;
  Process& p = started.process;
  RawTls download(port);
  ASSERT_TRUE(download.Ok());
  ASSERT_TRUE(download.Send("GET /big.bin HTTP/1.1\r\nHost: localhost\r\n\r\n"));
  ASSERT_NE(download.ReadUntil("\r\n\r\n").find("200 OK"), std::string::npos);
  p.Signal(SIGTERM);
  ASSERT_TRUE(p.WaitForPortReleased(port));
  ASSERT_TRUE(connectRefused(port));
  p.Signal(SIGTERM);
  ExitStatus s = p.Wait(std::chrono::seconds(30));
  EXPECT_TRUE(s.exited);
  EXPECT_EQ(s.code, 0);
  EXPECT_LT(download.ReadToClose().size(), std::size_t{32} << 20);
  auto lines = Lines(dir.Read("server.log"));
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(lines.back().ends_with(" --- Closing log ---")) << lines.back();
}

// Without a log file the stop is the same, with status 0.
TEST(GracefulStop, WithoutLogFileExitsZero) {
  WorkDir dir;
  Started started = StartOnFreePort(
      dir, [](int port) { return std::vector<std::string>{"-debug", "-https_port", std::to_string(port)}; },
      {{"HOSTNAME", "localhost"}}, {MockOAuth2Port, MockAPIPort});
  const int port = started.port;
  Process& p = started.process;
  EXPECT_EQ(Get(port, "/").status, 200);
  ExitStatus s = p.Stop(SIGTERM, std::chrono::seconds(30));
  EXPECT_TRUE(s.exited);
  EXPECT_EQ(s.code, 0);
}

}  // namespace
}  // namespace tessera::e2e
