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

// FsError is why an open or read failed; the file server maps the kind to its
// status.
struct FsError {
  // Kind sorts failures: a missing name, a refused one, or anything else.
  enum class Kind { NotExist, Permission, Other };
  Kind kind = Kind::Other;
  std::string message;

  // IsNotExist is true when the name does not exist.
  [[nodiscard]] bool IsNotExist() const { return kind == Kind::NotExist; }
  // IsPermission is true when access to the name was refused.
  [[nodiscard]] bool IsPermission() const { return kind == Kind::Permission; }
};

// FileInfo describes a file or directory, as Stat and ReadDir report it.
struct FileInfo {
  std::string Name;  // base name
  std::int64_t Size = 0;
  std::chrono::system_clock::time_point ModTime;
  bool IsDir = false;
};

// File is an open file or directory. One File serves one request; it is not
// shared between threads.
class File {
 public:
  virtual ~File() = default;
  // Stat describes the open file.
  virtual std::expected<FileInfo, FsError> Stat() = 0;
  // Read reads sequentially from the current offset; 0 at the end.
  virtual std::expected<std::size_t, FsError> Read(char* dst, std::size_t n) = 0;
  // ReadAt reads at offset and leaves the current offset alone; 0 at or past the end.
  virtual std::expected<std::size_t, FsError> ReadAt(char* dst, std::size_t n, std::int64_t offset) = 0;
  // ReadDir returns the entries of a directory, in no particular order ("." and
  // ".." left out).
  virtual std::expected<std::vector<FileInfo>, FsError> ReadDir() = 0;
};

// FileSystem is a tree of files addressed by slash-separated names. Open may
// be called concurrently.
class FileSystem {
 public:
  virtual ~FileSystem() = default;
  // Open opens the file or directory of that name.
  virtual std::expected<std::unique_ptr<File>, FsError> Open(std::string_view name) = 0;
};

// Dir returns the file system of one directory (relative to the working
// directory at each Open). Names are rooted and cleaned first, so ".." stops at
// the directory; a name below a regular file does not exist. Symbolic links are
// followed only while they resolve inside the directory: an absolute link or
// one that climbs out is refused as a permission error. A name holding a NUL
// byte does not exist.
std::shared_ptr<FileSystem> Dir(std::string root);

// PathBase returns the last element of a slash-separated path; "/" for "/" and
// "." for "".
std::string PathBase(std::string_view p);
// PathExt returns the extension of the last element, dot included, or empty.
std::string PathExt(std::string_view p);

}  // namespace tessera::platform::http
