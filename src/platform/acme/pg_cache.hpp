#pragma once

#include <memory>

#include "platform/acme/cache.hpp"

namespace tessera::platform::pg {
class Pool;
}

namespace tessera::platform::acme {

// The cache in a PostgreSQL table, shared by every instance on the database.
// Lock takes a session advisory lock on a connection of its own, so one
// instance orders or renews a name while the others wait and then read what it
// stored; the server drops the lock by itself if that instance dies.
class PgCache final : public Cache {
 public:
  // Creates the table when missing.
  static std::expected<std::shared_ptr<PgCache>, std::string> Open(std::shared_ptr<pg::Pool> pool);

  [[nodiscard]] std::expected<std::optional<std::string>, std::string> Get(
      const std::string& name) const override;
  std::expected<void, std::string> Put(const std::string& name, const std::string& data) const override;
  std::expected<void, std::string> Delete(const std::string& name) const override;
  [[nodiscard]] std::expected<std::unique_ptr<Hold>, std::string> Lock(
      const std::string& name) const override;
  [[nodiscard]] bool Shared() const override { return true; }

  explicit PgCache(std::shared_ptr<pg::Pool> pool) : pool_(std::move(pool)) {}

 private:
  std::shared_ptr<pg::Pool> pool_;
};

}  // namespace tessera::platform::acme
