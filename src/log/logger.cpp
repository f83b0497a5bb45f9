/*
 * Builds each log line and sends it to standard output, the log file and the registered sinks, in
 * that order. The header's print methods end in Output, which holds one mutex from reading the
 * time to the last sink; changes of destination take the same mutex, so they fall between two
 * lines, never inside one.
 */
#include "log/logger.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace tessera::log {

// Constant-initialised so that logging from other static initialisers is safe.
constinit StdLogger Logger;

void WriteFull(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0 && errno == EINTR) continue;
    // An error or a zero result drops the rest of the line without telling the caller.
    if (n <= 0) return;
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string StdLogger::Prefix() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void StdLogger::Output(std::string_view message) {
  std::string line;
  line.reserve(message.size() + 21);
  std::lock_guard lock(mu_);
  // The time is read under the lock so that lines appear in time order.
  line = Prefix();
  line += message;
  // The prefix ends in a space, so back() is valid even for an empty message.
  if (line.back() != '\n') line += '\n';
  if (stdout_) WriteFull(STDOUT_FILENO, line);
  if (fileFd_ >= 0) WriteFull(fileFd_, line);
  // A sink must not log or add or remove sinks: mu_ is held here and is not recursive.
  for (const auto& [id, sink] : sinks_) sink(line);
}

void StdLogger::SetFileDescriptor(int fd) {
  std::lock_guard lock(mu_);
  fileFd_ = fd;
}

int StdLogger::ReleaseFileDescriptor() {
  std::lock_guard lock(mu_);
  int fd = fileFd_;
  fileFd_ = -1;
  return fd;
}

int StdLogger::AddSink(Sink sink) {
  std::lock_guard lock(mu_);
  // Ids start at 1 and are not reused after a removal.
  int id = ++nextSink_;
  sinks_.emplace_back(id, std::move(sink));
  return id;
}

void StdLogger::RemoveSink(int id) {
  std::lock_guard lock(mu_);
  std::erase_if(sinks_, [id](const auto& s) { return s.first == id; });
}

void StdLogger::SetStdout(bool enabled) {
  std::lock_guard lock(mu_);
  stdout_ = enabled;
}

void StdLogger::exitNow() { ::_exit(1); }

}  // namespace tessera::log
