#pragma once

#include <expected>
#include <optional>
#include <string>

namespace tessera::platform::acme {

// Files under one directory, kept private to the server's user: the directory
// is 0700 and every file 0600. Writes are atomic (temporary file, then rename),
// so a crash never leaves half a key behind.
class DirCache {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}

  // The file's content, nullopt when it does not exist.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> Get(const std::string& name) const;
  std::expected<void, std::string> Put(const std::string& name, const std::string& data) const;
  std::expected<void, std::string> Delete(const std::string& name) const;

  [[nodiscard]] const std::string& Dir() const { return dir_; }

 private:
  std::expected<void, std::string> ensureDir() const;
  // Names come from TLS clients: only plain file names are accepted.
  static bool safeName(const std::string& name);

  std::string dir_;
};

}  // namespace tessera::platform::acme
