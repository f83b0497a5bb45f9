/*
 * Runs SQL on a SQLite connection and returns rows or change counts, with failures as text. Exec,
 * Query, QueryQuiet, Ping and the transaction steps all go through Database::run, which prepares,
 * binds, steps and finalizes one statement per call. Exec and Query also time the statement and,
 * when logging is on, write it to a log shared by all Database objects. Open hands out a Database
 * only once its Ping has succeeded.
 */
#include "platform/sqlite/sqlite.hpp"

#include <fmt/format.h>
#include <sqlite3.h>

#include <cstdio>
#include <ctime>
#include <mutex>

namespace tessera::platform::sqlite {

namespace {

sqllog::StatementLog& statementLog() {
  static sqllog::StatementLog log;
  return log;
}

// Without a connection, only the general text for rc is available. The connection's message
// describes its latest call, so it has to be read before another call replaces it.
std::string errorText(sqlite3* db, int rc) {
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : nullptr;
  return msg != nullptr ? msg : sqlite3_errstr(rc);
}

// Binds every value to its placeholder, in order.
int bindAll(sqlite3_stmt* stmt, const std::vector<Value>& args) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // SQLite counts parameters from 1, so args[0] goes to parameter 1.
    const int idx = static_cast<int>(i) + 1;
    int rc = SQLITE_OK;
    const Value& v = args[i];
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt, idx);
    } else if (const auto* n = std::get_if<std::int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, idx, *n);
    } else if (const auto* d = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, idx, *d);
    } else if (const auto* b = std::get_if<bool>(&v)) {
      rc = sqlite3_bind_int(stmt, idx, *b ? 1 : 0);
    } else {
      const auto& s = std::get<std::string>(v);
      // SQLITE_TRANSIENT makes SQLite take its own copy of the text.
      rc = sqlite3_bind_text64(stmt, idx, s.data(), s.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

Value columnValue(sqlite3_stmt* stmt, int col) {
  switch (sqlite3_column_type(stmt, col)) {
    case SQLITE_INTEGER:
      return static_cast<std::int64_t>(sqlite3_column_int64(stmt, col));
    case SQLITE_FLOAT:
      return sqlite3_column_double(stmt, col);
    case SQLITE_NULL:
      return nullptr;
    default: {
      // The text is fetched before its length because fetching may convert the value, and the
      // length must be that of the converted form. Blobs come through here too.
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
      const int n = sqlite3_column_bytes(stmt, col);
      return std::string(p != nullptr ? p : "", static_cast<std::size_t>(n));
    }
  }
}

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};

}  // namespace

void SetLogSink(LogSink sink) { statementLog().SetSink(std::move(sink)); }

// Nothing is converted: a double 3.0 or the text "3" reads as 0.
std::int64_t AsInt(const Value& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n;
  if (const auto* b = std::get_if<bool>(&v)) return *b ? 1 : 0;
  return 0;
}

std::string AsText(const Value& v) {
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}

// Any integer but 0 is true, so 2 is; texts must match exactly, so "TRUE" is false.
bool AsBool(const Value& v) {
  if (const auto* n = std::get_if<std::int64_t>(&v)) return *n != 0;
  if (const auto* b = std::get_if<bool>(&v)) return *b;
  // SQLite keeps "true" texts as written when a bool column gets one.
  if (const auto* s = std::get_if<std::string>(&v)) return *s == "1" || *s == "true";
  return false;
}

std::expected<std::unique_ptr<Database>, std::string> Database::Open(const std::string& path,
                                                                     OpenOptions options) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    std::string msg = errorText(raw, rc);
    // SQLite can leave a handle behind even when opening fails, and it must be closed. The message
    // is copied first because it belongs to that handle.
    sqlite3_close_v2(raw);
    return std::unexpected(msg);
  }
  // From here on the Database owns the handle, so a failed Ping below closes it.
  std::unique_ptr<Database> db(new Database(raw));
  // Keeps result codes to the primary ones, such as SQLITE_BUSY without its extended variants.
  sqlite3_extended_result_codes(raw, 0);
  sqlite3_busy_timeout(raw, static_cast<int>(options.BusyTimeout.count()));
  if (auto ok = db->Ping(); !ok) return std::unexpected(ok.error());
  return db;
}

Database::~Database() { sqlite3_close_v2(db_); }

std::expected<void, std::string> Database::Ping() {
  auto r = run("SELECT 1", {}, true);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::int64_t Database::LastInsertRowID() const { return sqlite3_last_insert_rowid(db_); }

std::expected<Database::Result, std::string> Database::run(std::string_view sql,
                                                           const std::vector<Value>& args, bool wantRows) {
  sqlite3_stmt* raw = nullptr;
  // The length is passed along, so sql need not end in a zero byte. Only the first statement in
  // the text is compiled.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
  std::unique_ptr<sqlite3_stmt, StmtCloser> stmt(raw);
  if (rc != SQLITE_OK) return std::unexpected(errorText(db_, rc));
  if (stmt == nullptr) return Result{};  // empty statement
  // SQLite treats an unbound parameter as NULL without complaint, so a wrong number of values is
  // refused here.
  if (sqlite3_bind_parameter_count(stmt.get()) != static_cast<int>(args.size())) {
    return std::unexpected(fmt::format("statement expects {} values, got {}",
                                       sqlite3_bind_parameter_count(stmt.get()), args.size()));
  }
  if (rc = bindAll(stmt.get(), args); rc != SQLITE_OK) return std::unexpected(errorText(db_, rc));

  Result result;
  const int cols = sqlite3_column_count(stmt.get());
  if (wantRows) {
    for (int i = 0; i < cols; ++i) result.rows.Columns.emplace_back(sqlite3_column_name(stmt.get(), i));
  }
  while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
    // Unwanted rows are still stepped through, so that the statement runs to its end.
    if (!wantRows) continue;
    auto& row = result.rows.Values.emplace_back();
    row.reserve(static_cast<std::size_t>(cols));
    for (int i = 0; i < cols; ++i) row.push_back(columnValue(stmt.get(), i));
  }
  // The message is built before stmt is finalized on the way out.
  if (rc != SQLITE_DONE) return std::unexpected(errorText(db_, rc));
  result.changes = sqlite3_changes64(db_);
  return result;
}


std::expected<std::int64_t, std::string> Database::Exec(std::string_view sql, const std::vector<Value>& args,
                                                        std::source_location loc) {
  const auto wall = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  auto r = run(sql, args, false);
  if (logging_) {
    const auto took = std::chrono::steady_clock::now() - start;
    // The log gets a pointer to the error held in r, or null on success.
    statementLog().Write(loc, wall, took, sql, args, r ? r->changes : 0, r ? nullptr : &r.error());
  }
  if (!r) return std::unexpected(r.error());
  return r->changes;
}

std::expected<Rows, std::string> Database::Query(std::string_view sql, const std::vector<Value>& args,
                                                 std::source_location loc) {
  const auto wall = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  auto r = run(sql, args, true);
  if (logging_) {
    const auto took = std::chrono::steady_clock::now() - start;
    // Logs the number of rows returned, not the number changed.
    const auto n = r ? static_cast<std::int64_t>(r->rows.Values.size()) : 0;
    statementLog().Write(loc, wall, took, sql, args, n, r ? nullptr : &r.error());
  }
  if (!r) return std::unexpected(r.error());
  return std::move(r->rows);
}

std::expected<Rows, std::string> Database::QueryQuiet(std::string_view sql, const std::vector<Value>& args) {
  auto r = run(sql, args, true);
  if (!r) return std::unexpected(r.error());
  return std::move(r->rows);
}

std::expected<void, std::string> Database::plain(const char* sql) {
  auto r = run(sql, {}, false);
  if (!r) return std::unexpected(r.error());
  return {};
}

std::expected<void, std::string> Database::Transaction(
    const std::function<std::expected<void, std::string>()>& fn) {
  // SQLite refuses a BEGIN inside an open transaction, so a nested call returns that error without
  // calling fn.
  if (auto b = plain("BEGIN IMMEDIATE"); !b) return b;
  auto r = fn();
  if (!r) {
    // The result is ignored so that fn's error reaches the caller, even when SQLite has already
    // rolled back by itself.
    plain("ROLLBACK");
    return r;
  }
  if (auto c = plain("COMMIT"); !c) {
    // A COMMIT refused because the database is busy leaves the transaction open; without this, the
    // next BEGIN on the connection would fail.
    plain("ROLLBACK");
    return c;
  }
  return {};
}

}  // namespace tessera::platform::sqlite
