#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "log/logger.hpp"

namespace tessera::log::testing {

// "YYYY/MM/DD HH:MM:SS " at the start of a line.
inline const std::regex kPrefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
inline constexpr std::size_t kPrefixLen = 20;

// Collects the logger's lines (prefix checked and removed, newline removed)
// and keeps them off standard output while the test runs.
class LogCapture {
 public:
  LogCapture() {
    Logger.SetStdout(false);
    id_ = Logger.AddSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      raw_.emplace_back(line);
    });
  }
  ~LogCapture() {
    Logger.RemoveSink(id_);
    Logger.SetStdout(true);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Messages without prefix and final newline; a malformed line fails the test.
  std::vector<std::string> Lines() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& l : raw_) {
      EXPECT_TRUE(std::regex_search(l, kPrefix)) << "no date prefix: " << l;
      EXPECT_TRUE(!l.empty() && l.back() == '\n') << "no final newline: " << l;
      out.push_back(l.substr(kPrefixLen, l.size() - kPrefixLen - 1));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> raw_;
  int id_ = 0;
};

struct ChildResult {
  int status = -1;  // exit status, -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs fn in a forked child with its standard output and error captured, to
// observe exits for real.
inline ChildResult RunChild(const std::function<void()>& fn) {
  int outPipe[2], errPipe[2];
  if (pipe(outPipe) != 0 || pipe(errPipe) != 0) return {};
  pid_t pid = fork();
  if (pid == 0) {
    dup2(outPipe[1], STDOUT_FILENO);
    dup2(errPipe[1], STDERR_FILENO);
    close(outPipe[0]);
    close(errPipe[0]);
    fn();
    _exit(0);
  }
  close(outPipe[1]);
  close(errPipe[1]);
  ChildResult res;
  // Drain both pipes in turn; outputs here are small enough not to deadlock.
  auto drain = [](int fd, std::string& into) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) into.append(buf, static_cast<std::size_t>(n));
    close(fd);
  };
  drain(outPipe[0], res.out);
  drain(errPipe[0], res.err);
  int st = 0;
  waitpid(pid, &st, 0);
  res.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return res;
}

}  // namespace tessera::log::testing
