/*
 * Settles which key seals tokens when several instances share one database. newManager takes the
 * key from the key file or, when that does not load, makes 32 random bytes, and offers it to
 * sharedKey. That stores the offer only while the table's single row is free and returns whatever
 * the row then holds. A loaded key file still wins for its own instance; without one the stored
 * key is used. Init puts the result into the process-wide Manager.
 */
#include "common/json_file.hpp"
#include "common/random.hpp"
#include "log/logger.hpp"
#include "platform/pg/pg.hpp"
#include "platform/text/base64.hpp"
#include "tokens/tokens.hpp"

namespace tessera::tokens {
namespace {

namespace pg = platform::pg;

struct keyFile {
  platform::json::Bytes Key;
  static constexpr auto JsonFields() {
    return platform::json::Fields(platform::json::Field("Key", &keyFile::Key));
  }
};

// Stores offered unless a key is there already; gives the stored key.
std::expected<std::string, std::string> sharedKey(pg::Pool& pool, const std::string& offered) {
  std::string stored;
  // The advisory lock is held until its transaction ends, so it comes first and the other
  // statements have to stay in this same Write.
  auto r = pool.Write([&](pg::Connection& c) -> std::expected<void, pg::Error> {
    // Instances starting together would race on creating the table.
    for (auto [sql, args] : std::initializer_list<std::pair<const char*, std::vector<pg::Value>>>{
             {"SELECT pg_advisory_xact_lock(?)", {std::int64_t{0x7465737365726132}}},
             {"CREATE TABLE IF NOT EXISTS \"token_key\" (\"id\" integer PRIMARY KEY CHECK (\"id\" = 1), "
              "\"key\" text NOT NULL)",
              {}},
             {"INSERT INTO \"token_key\" (\"id\", \"key\") VALUES (1, ?) ON CONFLICT (\"id\") DO NOTHING",
              {platform::text::Base64Encode(offered)}}}) {
      if (auto s = c.QueryQuiet(sql, args); !s) return std::unexpected(std::move(s.error()));
    }
    // Read back instead of returning offered: if another instance inserted first, DO NOTHING kept
    // that key, and this is where it is picked up.
    auto row = c.QueryQuiet("SELECT \"key\" FROM \"token_key\" WHERE \"id\" = 1");
    if (!row) return std::unexpected(std::move(row.error()));
    if (row->Values.empty() || !std::holds_alternative<std::string>(row->Values[0][0])) {
      pg::Error e;
      e.message = "the database holds no token key";
      return std::unexpected(std::move(e));
    }
    stored = std::get<std::string>(row->Values[0][0]);
    return {};
  });
  if (!r) return std::unexpected(r.error().message);
  // The column is text while the key is raw bytes, hence base64 in both directions.
  auto key = platform::text::Base64Decode(stored);
  // AES-128, -192 or -256, as a key file may hold.
  if (!key || (key->size() != 16 && key->size() != 24 && key->size() != 32))
    return std::unexpected(std::string("the database's token key is unreadable"));
  return std::move(*key);
}

}  // namespace

manager newManager(const std::string& keyfile, bool debug, pg::Pool& database) {
  keyFile file;
  const bool fromFile = static_cast<bool>(common::Load(keyfile, file));
  std::string offered;
  if (fromFile) {
    offered = file.Key.data;
  } else {
    auto made = common::GenerateRandomBytes(32);
    if (!made) log::Logger.Fatal(made.error());
    offered = std::move(*made);
  }
  auto shared = sharedKey(database, offered);
  if (!shared) log::Logger.Fatal("Token signing key could not be shared: ", shared.error());
  // The file's key was offered too, so the two differ only when the row already held another key.
  if (fromFile) {
    if (*shared != offered)
      log::Logger.Println(
          "Token signing key of the key file differs from the database's; the file's is used");
    log::Logger.Println("Token signing key set");
    return manager{std::move(offered), debug};
  }
  log::Logger.Println("Token signing key set");
  return manager{std::move(*shared), debug};
}

void Init(const std::string& keyfile, bool debug, pg::Pool& database) {
  Manager = newManager(keyfile, debug, database);
}

}  // namespace tessera::tokens
