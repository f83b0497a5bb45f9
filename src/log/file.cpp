/*
 * Opens and closes the log file and hands its descriptor to the global Logger, which writes to it
 * but never closes it; closing is done here, after the descriptor has been taken back.
 */
#include "log/file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>

#include "log/logger.hpp"

namespace tessera::log {

namespace {
// The open(2) error as text, e.g. "open /x/y.log: no such file or directory".
std::string openError(const std::string& path, int err) {
  std::string text = std::strerror(err);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return "open " + path + ": " + text;
}
}  // namespace

void SetFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) {
    std::string line = StdLogger::Prefix() + "error opening file: " + openError(path, errno) + "\n";
    WriteFull(STDERR_FILENO, line);
    ::_exit(1);
  }
  // Detached under the logger's lock before closing, so the logger cannot write to a closed or
  // reused descriptor; lines logged before the new one is set skip the file.
  int old = Logger.ReleaseFileDescriptor();
  if (old >= 0) ::close(old);
  Logger.SetFileDescriptor(fd);
}

void CloseFile() {
  int fd = Logger.ReleaseFileDescriptor();
  if (fd >= 0) ::close(fd);
}

}  // namespace tessera::log
