#include "platform/acme/pg_cache.hpp"

#include "platform/pg/pg.hpp"

namespace tessera::platform::acme {

namespace {

// The first key of every advisory lock taken here ("acme"), so that they
// cannot meet locks of other users of the database.
constexpr std::int64_t lockSpace = 0x61636d65;

std::string failed(const std::string& what, const pg::Error& e) { return "acme: " + what + ": " + e.message; }

struct AdvisoryHold final : Cache::Hold {
  AdvisoryHold(std::unique_ptr<pg::Connection> c, std::string n) : conn(std::move(c)), name(std::move(n)) {}
  ~AdvisoryHold() override {
    // A connection that failed meanwhile has lost the lock with it; closing
    // the connection would release it too.
    (void)conn->QueryQuiet("SELECT pg_advisory_unlock(?::int, hashtext(?))", {lockSpace, name});
  }
  std::unique_ptr<pg::Connection> conn;
  std::string name;
};

}  // namespace

std::expected<std::shared_ptr<PgCache>, std::string> PgCache::Open(std::shared_ptr<pg::Pool> pool) {
  auto r = pool->Write([](pg::Connection& c) -> std::expected<void, pg::Error> {
    // Instances starting together would race on creating the table.
    if (auto l = c.QueryQuiet("SELECT pg_advisory_xact_lock(?::int, 0)", {lockSpace}); !l)
      return std::unexpected(std::move(l.error()));
    if (auto t = c.QueryQuiet(
            "CREATE TABLE IF NOT EXISTS \"acme_cache\" (\"name\" text PRIMARY KEY, \"data\" text NOT NULL)");
        !t)
      return std::unexpected(std::move(t.error()));
    return {};
  });
  if (!r) return std::unexpected(failed("opening the cache", r.error()));
  return std::make_shared<PgCache>(std::move(pool));
}

std::expected<std::optional<std::string>, std::string> PgCache::Get(const std::string& name) const {
  auto rows = pool_->Read([&](pg::Connection& c) {
    return c.QueryQuiet("SELECT \"data\" FROM \"acme_cache\" WHERE \"name\" = ?", {name});
  });
  if (!rows) return std::unexpected(failed("reading " + name, rows.error()));
  if (rows->Values.empty()) return std::optional<std::string>();
  const auto* data = std::get_if<std::string>(&rows->Values[0][0]);
  return std::optional<std::string>(data != nullptr ? *data : std::string());
}

std::expected<void, std::string> PgCache::Put(const std::string& name, const std::string& data) const {
  auto r = pool_->Write([&](pg::Connection& c) -> std::expected<void, pg::Error> {
    auto w = c.QueryQuiet(
        "INSERT INTO \"acme_cache\" (\"name\", \"data\") VALUES (?, ?) "
        "ON CONFLICT (\"name\") DO UPDATE SET \"data\" = EXCLUDED.\"data\"",
        {name, data});
    if (!w) return std::unexpected(std::move(w.error()));
    return {};
  });
  if (!r) return std::unexpected(failed("writing " + name, r.error()));
  return {};
}

std::expected<void, std::string> PgCache::Delete(const std::string& name) const {
  auto r = pool_->Write([&](pg::Connection& c) -> std::expected<void, pg::Error> {
    auto w = c.QueryQuiet("DELETE FROM \"acme_cache\" WHERE \"name\" = ?", {name});
    if (!w) return std::unexpected(std::move(w.error()));
    return {};
  });
  if (!r) return std::unexpected(failed("removing " + name, r.error()));
  return {};
}

std::expected<std::unique_ptr<Cache::Hold>, std::string> PgCache::Lock(const std::string& name) const {
  // A connection of its own, outside the pool: a holder may need pooled
  // connections for reads and writes, and may take a second lock (the
  // account key's) while holding the first.
  auto conn = pg::Connection::Open(pool_->Url());
  if (!conn) return std::unexpected(failed("locking " + name, conn.error()));
  auto locked = (*conn)->QueryQuiet("SELECT pg_advisory_lock(?::int, hashtext(?))", {lockSpace, name});
  if (!locked) return std::unexpected(failed("locking " + name, locked.error()));
  return std::make_unique<AdvisoryHold>(std::move(*conn), name);
}

}  // namespace tessera::platform::acme
