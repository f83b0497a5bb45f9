#pragma once

// Running a piece of a test in a forked child, to observe exits for real.

#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

namespace tessera::testing {

struct ChildResult {
  int status = -1;  // exit status, -1 when killed by a signal
  std::string out;
  std::string err;
};

// Runs fn in a forked child with its standard output and error captured.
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

}  // namespace tessera::testing
