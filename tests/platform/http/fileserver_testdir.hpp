/*
 * Builds throwaway directory trees under /tmp for tests that serve files. The constructor makes
 * the root, File, Dir and Link fill it through paths relative to that root, and the destructor
 * deletes the whole tree. File and Dir end by stamping a modification time, so what a test derives
 * from it can be predicted.
 */
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace tessera::testing {

// Tue, 02 Jan 2024 03:04:05 GMT: a fixed time so Last-Modified is predictable.
inline constexpr std::time_t kFileTime = 1704164645;
inline constexpr const char* kFileTimeText = "Tue, 02 Jan 2024 03:04:05 GMT";

// A temporary directory tree, removed with its contents at the end.
class TempTree {
 public:
  TempTree() {
    char tmpl[] = "/tmp/tessera-fs-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    // mkdtemp has filled in the X's in place. It creates the directory with mode 0700, and the
    // chmod lets a process under another user id enter.
    root_ = tmpl;
    ::chmod(root_.c_str(), 0755);
  }
  ~TempTree() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  [[nodiscard]] const std::string& Root() const { return root_; }
  [[nodiscard]] std::string Path(const std::string& rel) const { return root_ + "/" + rel; }

  void File(const std::string& rel, const std::string& content, std::time_t mtime = kFileTime) const {
    std::filesystem::create_directories(std::filesystem::path(Path(rel)).parent_path());
    // The temporary stream closes the file at the end of this statement; a later flush would
    // overwrite the time Touch sets.
    std::ofstream(Path(rel), std::ios::binary) << content;
    Touch(rel, mtime);
  }
  void Dir(const std::string& rel, std::time_t mtime = kFileTime) const {
    std::filesystem::create_directories(Path(rel));
    Touch(rel, mtime);
  }
  void Link(const std::string& target, const std::string& rel) const {
    std::filesystem::create_symlink(target, Path(rel));
  }
  void Touch(const std::string& rel, std::time_t mtime = kFileTime) const {
    struct timespec times[2] = {{mtime, 0}, {mtime, 0}};
    ::utimensat(AT_FDCWD, Path(rel).c_str(), times, AT_SYMLINK_NOFOLLOW);
  }

 private:
  std::string root_;
};

}  // namespace tessera::testing
