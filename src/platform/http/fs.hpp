#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace tessera::platform::http {

// Why an open or read failed; the file server maps the kind to its status.
struct FsError {
  enum class Kind { NotExist, Permission, Other };
  Kind kind = Kind::Other;
  std::string message;

  [[nodiscard]] bool IsNotExist() const { return kind == Kind::NotExist; }
  [[nodiscard]] bool IsPermission() const { return kind == Kind::Permission; }
};

struct FileInfo {
  std::string Name;  // base name
  std::int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;
  bool IsDir = false;
};

// An open file or directory. One File serves one request; it is not shared
// between threads.
class File {
 public:
  virtual ~File() = default;
  virtual std::expected<FileInfo, FsError> Stat() = 0;
  // Sequential read from the current offset; 0 at the end.
  virtual std::expected<std::size_t, FsError> Read(char* dst, std::size_t n) = 0;
  // Positioned read that leaves the current offset alone; 0 at or past the end.
  virtual std::expected<std::size_t, FsError> ReadAt(char* dst, std::size_t n, std::int64_t offset) = 0;
  // The entries of a directory, in no particular order ("." and ".." left out).
  virtual std::expected<std::vector<FileInfo>, FsError> ReadDir() = 0;
};

// Files addressed by slash-separated names. Open may be called concurrently.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  virtual std::expected<std::unique_ptr<File>, FsError> Open(std::string_view name) = 0;
};

// The file system of one directory (relative to the working directory at each
// Open). Names are rooted and cleaned first, so ".." stops at the directory;
// a name below a regular file does not exist. Symbolic links are followed only
// while they resolve inside the directory: an absolute link or one that climbs
// out is refused as a permission error. A NUL byte in a name does not exist.
std::shared_ptr<FileSystem> Dir(std::string root);

// Last element of a slash-separated path; "/" for "/" and "." for "".
std::string PathBase(std::string_view p);
// Extension of the last element, dot included, or empty.
std::string PathExt(std::string_view p);

}  // namespace tessera::platform::http
