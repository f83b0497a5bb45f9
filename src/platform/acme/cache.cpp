/*
 * Stores cache entries as private files in one directory. Each operation first checks the name, so
 * that it can only mean a file directly inside that directory. Put writes and syncs a temporary
 * file and then renames it over the entry, so a concurrent Get sees the old content or the new. A
 * missing entry is not an error: Get returns nullopt and Delete succeeds.
 */
#include "platform/acme/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

namespace tessera::platform::acme {

namespace {

// Reads errno, so call it before close, unlink or anything else that may change it.
std::string sysError(const std::string& what, const std::string& path) {
  return "acme: " + what + " " + path + ": " + std::strerror(errno);
}

// Together with the process id, this keeps the temporary names of concurrent Put calls apart.
std::atomic<unsigned> tempCounter{0};

}  // namespace

bool DirCache::safeName(const std::string& name) {
  // Refusing a leading dot also keeps callers away from the ".tmp-" files that Put makes.
  if (name.empty() || name.size() > 255 || name == "." || name == ".." || name.front() == '.') return false;
  for (unsigned char c : name) {
    // There is no slash in this set, so a name cannot lead into another directory.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == '_' || c == '+';
    if (!ok) return false;
  }
  return true;
}

std::expected<void, std::string> DirCache::ensureDir() const {
  if (dir_.empty()) return std::unexpected("acme: no cache directory");
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return std::unexpected("acme: creating " + dir_ + ": " + ec.message());
  // Tighten a directory made by someone else too: it holds private keys.
  if (::chmod(dir_.c_str(), 0700) != 0) return std::unexpected(sysError("securing", dir_));
  return {};
}

std::expected<std::optional<std::string>, std::string> DirCache::Get(const std::string& name) const {
  if (!safeName(name)) return std::unexpected("acme: invalid cache entry name");
  std::string path = dir_ + "/" + name;
  // O_NOFOLLOW makes the open fail when the entry itself is a symbolic link.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Also the answer when the directory has not been made yet, as before the first Put.
    if (errno == ENOENT) return std::optional<std::string>();
    return std::unexpected(sysError("reading", path));
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ::close(fd);
      return std::unexpected(sysError("reading", path));
    }
    if (n == 0) break;
    data.append(buf, static_cast<std::size_t>(n));
    // Checked after each read of at most 8192 bytes, so an oversized file is given up soon after 1
    // MiB. An entry of exactly 1 MiB still passes.
    if (data.size() > (1 << 20)) {
      ::close(fd);
      return std::unexpected("acme: cache entry " + path + " is too large");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(data));
}

std::expected<void, std::string> DirCache::Put(const std::string& name, const std::string& data) const {
  if (!safeName(name)) return std::unexpected("acme: invalid cache entry name");
  if (auto d = ensureDir(); !d) return d;
  std::string path = dir_ + "/" + name;
  // In the same directory as the entry, since rename is atomic only within one file system.
  std::string tmp = dir_ + "/.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(tempCounter++);
  // O_EXCL insists on a new file, so the 0600 mode applies and no existing file is reused.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(sysError("writing", tmp));
  std::size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The text is built first because close and unlink may overwrite errno.
      auto err = sysError("writing", tmp);
      ::close(fd);
      ::unlink(tmp.c_str());
      return std::unexpected(err);
    }
    // write may take fewer bytes than asked; the loop goes on from where it stopped.
    off += static_cast<std::size_t>(n);
  }
  // Synced before the rename, so that the entry's name does not come to point at content that is
  // not on disk yet.
  bool synced = ::fsync(fd) == 0;
  bool closed = ::close(fd) == 0;
  if (!synced || !closed) {
    auto err = sysError("writing", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    auto err = sysError("renaming", tmp);
    ::unlink(tmp.c_str());
    return std::unexpected(err);
  }
  return {};
}

std::expected<void, std::string> DirCache::Delete(const std::string& name) const {
  if (!safeName(name)) return std::unexpected("acme: invalid cache entry name");
  std::string path = dir_ + "/" + name;
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(sysError("removing", path));
  return {};
}

}  // namespace tessera::platform::acme
