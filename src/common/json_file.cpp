/*
 * Writes and reads whole JSON files for the Save and Load templates, which hand over compact JSON
 * or a callback that fills the value. Saving runs the text through Marshal and then replaces the
 * file's content; loading collects all bytes and passes them to Unmarshal together with the
 * callback. Failed opens, reads and writes come back as text naming the operation and the path.
 */
#include "common/json_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace tessera::common {
namespace {

// Not recursive, and held while Marshal, Unmarshal and the fill callback run, so none of these may
// call Save or Load.
std::mutex fileLock;

// "open ./x.json: no such file or directory"
std::string osError(std::string_view op, const std::string& path, int err) {
  std::string text = std::strerror(err);
  // Lowers a leading capital unless a second one follows: "No such file" becomes "no such file",
  // while a word in capitals stays.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return std::string(op) + " " + path + ": " + text;
}

}  // namespace

std::function<std::expected<std::string, std::string>(std::string_view json)> Marshal =
    [](std::string_view json) -> std::expected<std::string, std::string> {
  return platform::json::Indent(json);
};

std::function<std::expected<void, std::string>(std::string_view data, const Filler& fill)> Unmarshal =
    [](std::string_view data, const Filler& fill) { return fill(data); };

namespace detail {

std::expected<void, std::string> saveJson(const std::string& path, std::string_view json) {
  std::lock_guard lock(fileLock);
  // Encoding first: a failed encoding leaves the old file untouched.
  auto data = Marshal(json);
  if (!data) return std::unexpected(std::move(data.error()));
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  std::string_view rest = *data;
  while (!rest.empty()) {
    const ssize_t n = ::write(fd, rest.data(), rest.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before close, which may overwrite errno.
      const int err = errno;
      ::close(fd);
      return std::unexpected(osError("write", path, err));
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  ::close(fd);
  return {};
}

std::expected<void, std::string> loadJson(const std::string& path, const Filler& fill) {
  std::lock_guard lock(fileLock);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(osError("open", path, errno));
  std::string data;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return std::unexpected(osError("read", path, err));
    }
    // Zero means end of file; an empty file thus reaches Unmarshal as empty text.
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return Unmarshal(data, fill);
}

}  // namespace detail
}  // namespace tessera::common
