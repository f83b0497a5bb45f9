#include "platform/http/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/http/url.hpp"

namespace tessera::platform::http {

namespace {

FsError errnoError(int err, std::string_view op, std::string_view name) {
  FsError e;
  switch (err) {
    case ENOENT:
    case ENOTDIR:  // an element of the name is a regular file
    case ENAMETOOLONG:
      e.kind = FsError::Kind::NotExist;
      break;
    case EACCES:
    case EPERM:
    case EXDEV:  // the name resolves outside the directory
      e.kind = FsError::Kind::Permission;
      break;
    default:
      e.kind = FsError::Kind::Other;
  }
  e.message = std::string(op) + " " + std::string(name) + ": " + std::strerror(err);
  return e;
}

// Opens path below rootFd the way openat2's RESOLVE_BENEATH does, one name at
// a time: ".." may not climb above the root, absolute links are refused
// (EXDEV), and at most 40 links are followed (ELOOP). Used where openat2 is
// missing: kernels before 5.6, and seccomp filters that cannot inspect its
// arguments and answer ENOSYS (systemd's RestrictSUIDSGID=, which
// DynamicUser= implies).
int openBeneathByHand(int rootFd, std::string_view path, int flags) {
  std::deque<std::string> names;
  const auto push = [&names](std::string_view p, bool front) {
    std::vector<std::string> parts;
    while (!p.empty()) {
      const auto slash = p.find('/');
      std::string name(p.substr(0, slash));
      if (!name.empty() && name != ".") parts.push_back(std::move(name));
      p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    }
    names.insert(front ? names.begin() : names.end(), parts.begin(), parts.end());
  };
  push(path, false);

  std::vector<int> dirs;  // the directories walked into, below the root
  const auto done = [&dirs](int result, int err) {
    for (int d : dirs) ::close(d);
    errno = err;
    return result;
  };
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    const int at = dirs.empty() ? rootFd : dirs.back();
    if (name == "..") {
      if (dirs.empty()) return done(-1, EXDEV);
      ::close(dirs.back());
      dirs.pop_back();
      continue;
    }
    const int fd = ::openat(at, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return done(-1, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
      const int err = errno;
      ::close(fd);
      return done(-1, err);
    }
    if (S_ISLNK(st.st_mode)) {
      char target[PATH_MAX];
      const ssize_t n = ::readlinkat(fd, "", target, sizeof target);
      const int err = errno;
      ::close(fd);
      if (n < 0) return done(-1, err);
      if (++links > 40) return done(-1, ELOOP);
      if (n > 0 && target[0] == '/') return done(-1, EXDEV);
      push(std::string_view(target, static_cast<std::size_t>(n)), true);
      continue;
    }
    if (names.empty()) {
      ::close(fd);
      // O_NOFOLLOW: a name swapped for a link since it was looked at fails.
      const int file = ::openat(at, name.c_str(), flags | O_NOFOLLOW);
      return done(file, errno);
    }
    if (!S_ISDIR(st.st_mode)) {
      ::close(fd);
      return done(-1, ENOTDIR);
    }
    dirs.push_back(fd);
  }
  const int file = ::openat(dirs.empty() ? rootFd : dirs.back(), ".", flags);
  return done(file, errno);
}

std::chrono::system_clock::time_point toTimePoint(const struct timespec& ts) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(ts.tv_sec) +
                                                                      std::chrono::nanoseconds(ts.tv_nsec)));
}

FileInfo toInfo(std::string name, const struct stat& st) {
  FileInfo fi;
  fi.Name = std::move(name);
  fi.Size = static_cast<std::int64_t>(st.st_size);
  fi.ModTime = toTimePoint(st.st_mtim);
  fi.IsDir = S_ISDIR(st.st_mode);
  return fi;
}

// Lexical cleaning of a rooted name: no empty, "." or ".." elements remain,
// and ".." at the top stays at the top. The result is relative to the
// directory; empty for the directory itself.
std::string cleanRooted(std::string_view name) {
  std::string c = CleanPath(name);
  if (c.size() > 1 && c.back() == '/') c.pop_back();
  return c.substr(1);
}

class fdFile final : public File {
 public:
  // st is what fstat said right after the open; a request asks once, so
  // the first Stat answers from it.
  fdFile(int fd, std::string name, const struct stat& st) : fd_(fd), name_(std::move(name)), opened_(st) {}
  ~fdFile() override { ::close(fd_); }
  fdFile(const fdFile&) = delete;
  fdFile& operator=(const fdFile&) = delete;

  std::expected<FileInfo, FsError> Stat() override {
    if (opened_) {
      const struct stat st = *opened_;
      opened_.reset();
      return toInfo(name_, st);
    }
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return std::unexpected(errnoError(errno, "stat", name_));
    return toInfo(name_, st);
  }

  std::expected<std::size_t, FsError> Read(char* dst, std::size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, dst, n);
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EAGAIN && blocking()) continue;
      if (errno != EINTR) return std::unexpected(errnoError(errno, "read", name_));
    }
  }

  std::expected<std::size_t, FsError> ReadAt(char* dst, std::size_t n, std::int64_t offset) override {
    if (offset < 0)
      return std::unexpected(FsError{FsError::Kind::Other, "read " + name_ + ": negative offset"});
    for (;;) {
      ssize_t got = ::pread(fd_, dst, n, static_cast<off_t>(offset));
      if (got >= 0) return static_cast<std::size_t>(got);
      if (errno == EAGAIN && blocking()) continue;
      if (errno != EINTR) return std::unexpected(errnoError(errno, "read", name_));
    }
  }

  std::expected<std::vector<FileInfo>, FsError> ReadDir() override {
    // fdopendir takes ownership of its descriptor, so hand it a duplicate.
    int dup = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dup < 0) return std::unexpected(errnoError(errno, "readdir", name_));
    DIR* dir = ::fdopendir(dup);
    if (dir == nullptr) {
      int err = errno;
      ::close(dup);
      return std::unexpected(errnoError(err, "readdir", name_));
    }
    std::vector<FileInfo> out;
    for (;;) {
      errno = 0;
      struct dirent* ent = ::readdir(dir);
      if (ent == nullptr) {
        int err = errno;
        ::closedir(dir);
        if (err != 0) return std::unexpected(errnoError(err, "readdir", name_));
        return out;
      }
      std::string_view n = ent->d_name;
      if (n == "." || n == "..") continue;
      // Entries are described as they are, links not followed, so a listing
      // never reveals anything about a link's target.
      struct stat st {};
      if (::fstatat(::dirfd(dir), ent->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
        continue;  // vanished meanwhile
      out.push_back(toInfo(std::string(n), st));
    }
  }

 private:
  // A file system that does honour O_NONBLOCK on a file gets a blocking
  // descriptor at its first EAGAIN.
  bool blocking() {
    const int flags = ::fcntl(fd_, F_GETFL);
    if (flags < 0 || (flags & O_NONBLOCK) == 0) {
      errno = EAGAIN;
      return false;
    }
    return ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK) == 0;
  }

  int fd_;
  std::string name_;
  std::optional<struct stat> opened_;
};

class dirFs final : public FileSystem {
 public:
  explicit dirFs(std::string root) : root_(root.empty() ? "." : std::move(root)) {}

  std::expected<std::unique_ptr<File>, FsError> Open(std::string_view name) override {
    if (name.find('\0') != std::string_view::npos) {
      return std::unexpected(FsError{FsError::Kind::NotExist, "open: invalid character in file path"});
    }
    std::string rel = cleanRooted(name);
    int fd = openWithoutLinks(rel);
    if (fd < 0 && (errno == ENOENT || errno == ENOTDIR)) return std::unexpected(errnoError(errno, "open", "/" + rel));
    if (fd < 0) {
      // Opened at every call so that a replaced directory shows at once.
      int rootFd = ::open(root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
      if (rootFd < 0) return std::unexpected(errnoError(errno, "open", root_));
      struct open_how how {};
      how.flags = kOpenFlags;
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      const char* path = rel.empty() ? "." : rel.c_str();
      do {
        fd = static_cast<int>(::syscall(SYS_openat2, rootFd, path, &how, sizeof how));
      } while (fd < 0 && (errno == EINTR || errno == EAGAIN));
      if (fd < 0 && errno == ENOSYS) fd = openBeneathByHand(rootFd, path, static_cast<int>(how.flags));
      int err = errno;
      ::close(rootFd);
      if (fd < 0) return std::unexpected(errnoError(err, "open", "/" + rel));
    }
    // Only regular files and directories are served: a FIFO or device under
    // the directory must not block or leak.
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
      ::close(fd);
      return std::unexpected(FsError{FsError::Kind::Permission, "open /" + rel + ": not a regular file"});
    }
    // O_NONBLOCK, there to keep a FIFO's open from hanging, may stay: it has
    // no effect on regular files and directories.
    return std::make_unique<fdFile>(fd, PathBase("/" + rel), st);
  }

 private:
  static constexpr int kOpenFlags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;

  // One call for the common case: a walk from the working directory that
  // meets no link at all stays lexically below the root (rel holds no ".."),
  // which is all that the walk beneath the root would ensure. A link, or any
  // error but a missing name, leaves it to that walk (-1).
  int openWithoutLinks(const std::string& rel) {
    if (skipFast_.load(std::memory_order_relaxed) > 0 && skipFast_.fetch_sub(1, std::memory_order_relaxed) > 0) {
      errno = ELOOP;
      return -1;
    }
    const std::string path = rel.empty() ? root_ : root_ + "/" + rel;
    struct open_how how {};
    how.flags = kOpenFlags;
    how.resolve = RESOLVE_NO_SYMLINKS;
    int fd;
    do {
      fd = static_cast<int>(::syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how));
    } while (fd < 0 && errno == EINTR);
    // A root that is itself a link would fail here every time: try again
    // only now and then.
    if (fd < 0 && errno == ELOOP) skipFast_.store(kSkipAfterLink, std::memory_order_relaxed);
    return fd;
  }
  static constexpr int kSkipAfterLink = 64;

  std::string root_;
  std::atomic<int> skipFast_{0};
};

}  // namespace

std::shared_ptr<FileSystem> Dir(std::string root) { return std::make_shared<dirFs>(std::move(root)); }

std::string PathBase(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  if (auto slash = p.rfind('/'); slash != std::string_view::npos) p = p.substr(slash + 1);
  return std::string(p);
}

std::string PathExt(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; --i) {
    if (p[i - 1] == '/') break;
    if (p[i - 1] == '.') return std::string(p.substr(i - 1));
  }
  return {};
}

}  // namespace tessera::platform::http
