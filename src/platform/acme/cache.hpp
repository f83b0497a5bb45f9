#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>

namespace tessera::platform::acme {

// Where the manager keeps its account key, certificates and, when shared,
// pending challenges.
class Cache {
 public:
  virtual ~Cache() = default;
  // The entry's content, nullopt when it does not exist.
  [[nodiscard]] virtual std::expected<std::optional<std::string>, std::string> Get(
      const std::string& name) const = 0;
  virtual std::expected<void, std::string> Put(const std::string& name, const std::string& data) const = 0;
  virtual std::expected<void, std::string> Delete(const std::string& name) const = 0;

  // Held until destroyed.
  struct Hold {
    virtual ~Hold() = default;
  };
  // Keeps every other instance sharing this cache away from name until the
  // hold is released (blocking meanwhile). Nothing to do for a cache of one
  // instance.
  [[nodiscard]] virtual std::expected<std::unique_ptr<Hold>, std::string> Lock(const std::string&) const {
    return std::unique_ptr<Hold>();
  }
  // True when other instances read and write the same entries.
  [[nodiscard]] virtual bool Shared() const { return false; }
};

// Files under one directory, kept private to the server's user: the directory
// is 0700 and every file 0600. Writes are atomic (temporary file, then rename),
// so a crash never leaves half a key behind.
class DirCache final : public Cache {
 public:
  explicit DirCache(std::string dir) : dir_(std::move(dir)) {}

  // The file's content, nullopt when it does not exist.
  [[nodiscard]] std::expected<std::optional<std::string>, std::string> Get(
      const std::string& name) const override;
  std::expected<void, std::string> Put(const std::string& name, const std::string& data) const override;
  std::expected<void, std::string> Delete(const std::string& name) const override;

  [[nodiscard]] const std::string& Dir() const { return dir_; }

 private:
  std::expected<void, std::string> ensureDir() const;
  // Names come from TLS clients: only plain file names are accepted.
  static bool safeName(const std::string& name);

  std::string dir_;
};

}  // namespace tessera::platform::acme
