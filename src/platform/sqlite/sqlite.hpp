#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sqllog/sqllog.hpp"

struct sqlite3;

namespace tessera::platform::sqlite {

// Value is a value bound to a "?" placeholder or read from a column. Booleans
// are stored as 1 or 0 and come back as integers.
using sqllog::Value;
// Rows, a query's result, is shared with the other SQL store.
using sqllog::Rows;

// AsInt, AsText and AsBool read a column as that type; NULL and values of
// another type read as the empty value.
std::int64_t AsInt(const Value& v);
std::string AsText(const Value& v);
bool AsBool(const Value& v);

// RenderStatement and LogSink are the statement log's, shared with the other
// SQL store.
using sqllog::LogSink;
using sqllog::RenderStatement;
// SetLogSink replaces where this store's statement log entries go.
void SetLogSink(LogSink sink);

// OpenOptions tune a connection: BusyTimeout is how long a statement waits
// for a lock another connection holds before it fails.
struct OpenOptions {
  std::chrono::milliseconds BusyTimeout{5000};
};

// Database is one connection opened read-write (created when missing) in
// serialized threading mode. Every statement is prepared with bound parameters;
// values are never spliced into SQL text.
class Database {
 public:
  // Open opens and pings the database; the error text is SQLite's message.
  static std::expected<std::unique_ptr<Database>, std::string> Open(const std::string& path,
                                                                    OpenOptions options = {});
  ~Database();
  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;

  // SetLogging turns on or off the logging of every statement run through Exec
  // and Query to the log sink.
  void SetLogging(bool on) { logging_ = on; }
  // Logging is true while statements are logged.
  [[nodiscard]] bool Logging() const { return logging_; }

  // Exec runs a statement that returns no rows; gives the number of rows changed.
  std::expected<std::int64_t, std::string> Exec(std::string_view sql, const std::vector<Value>& args = {},
                                                std::source_location loc = std::source_location::current());
  // Query runs a query and returns every row.
  std::expected<Rows, std::string> Query(std::string_view sql, const std::vector<Value>& args = {},
                                         std::source_location loc = std::source_location::current());
  // QueryQuiet is Query, never logged: for looking at the schema catalogue.
  std::expected<Rows, std::string> QueryQuiet(std::string_view sql, const std::vector<Value>& args = {});

  // Transaction runs fn inside BEGIN IMMEDIATE ... COMMIT; an error from fn or
  // from the commit rolls back. Taking the write lock up front lets the busy
  // timeout apply instead of failing on a lock upgrade.
  std::expected<void, std::string> Transaction(const std::function<std::expected<void, std::string>()>& fn);

  // Ping answers when the connection works.
  std::expected<void, std::string> Ping();

  // LastInsertRowID returns the rowid of the last successful insert on this connection.
  [[nodiscard]] std::int64_t LastInsertRowID() const;

 private:
  explicit Database(sqlite3* db) : db_(db) {}
  struct Result {
    std::int64_t changes = 0;
    Rows rows;
  };
  std::expected<Result, std::string> run(std::string_view sql, const std::vector<Value>& args, bool wantRows);
  std::expected<void, std::string> plain(const char* sql);

  sqlite3* db_;
  bool logging_ = false;
};

}  // namespace tessera::platform::sqlite
