#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/sqllog/sqllog.hpp"

struct pg_conn;

namespace tessera::platform::pg {

// A value bound to a "?" placeholder or read from a column. Integers of every
// width read as int64, booleans as bool, floating and numeric values as
// double, everything else as text.
using sqllog::Value;
// Rows, a query's result, is shared with the other SQL store.
using sqllog::Rows;

struct Error {
  std::string message;
  std::string sqlState;    // five characters, empty when the server gave none
  std::string constraint;  // the violated constraint, when there is one
  bool connectionLost = false;
  // Set by Transaction when even BEGIN did not get through: nothing was done.
  bool notStarted = false;
};

// RenderStatement and LogSink are the statement log's, shared with the other
// SQL store.
using sqllog::LogSink;
using sqllog::RenderStatement;
// SetLogSink replaces where this store's statement log entries go.
void SetLogSink(LogSink sink);

// "?" placeholders, outside quotes, as $1, $2, ...
std::string NumberPlaceholders(std::string_view sql);


// One libpq connection. Statements are sent with bound parameters, never
// with values spliced into the text. Not thread-safe: one user at a time.
class Connection {
 public:
  // url is a postgresql:// URI or a "key=value" connection string.
  static std::expected<std::unique_ptr<Connection>, Error> Open(const std::string& url);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void SetLogging(bool on) { logging_ = on; }

  // A statement that returns no rows; the number of rows it changed.
  std::expected<std::int64_t, Error> Exec(std::string_view sql, const std::vector<Value>& args = {},
                                          std::source_location loc = std::source_location::current());
  std::expected<Rows, Error> Query(std::string_view sql, const std::vector<Value>& args = {},
                                   std::source_location loc = std::source_location::current());
  // Never logged: schema steps and transaction control.
  std::expected<Rows, Error> QueryQuiet(std::string_view sql, const std::vector<Value>& args = {});

  // Runs fn between BEGIN and COMMIT; an error from fn or the commit rolls
  // back. A connection that broke before BEGIN reached the server reports
  // connectionLost with nothing done, so the caller may retry elsewhere.
  std::expected<void, Error> Transaction(const std::function<std::expected<void, Error>()>& fn);

  // False once the server is gone; such a connection is never reused.
  [[nodiscard]] bool Healthy() const;
  // Healthy and outside any transaction: fit to be handed out again.
  [[nodiscard]] bool Reusable() const;

 private:
  friend class Pool;
  explicit Connection(pg_conn* c) : conn_(c) {}
  static std::unique_ptr<Connection> open(const std::string& url, Error& err);
  struct Result {
    std::int64_t changes = 0;
    Rows rows;
  };
  std::expected<Result, Error> run(std::string_view sql, const std::vector<Value>& args);

  pg_conn* conn_;
  bool logging_ = false;
};

// Connections to one database, at most Size at a time; a caller beyond that
// waits for one to come back. Broken connections are dropped, and a new one
// is opened on the next demand, so the pool recovers by itself once the
// server is back.
class Pool {
 public:
  Pool(std::string url, std::size_t size, bool logging = false);
  ~Pool();
  Pool(const Pool&) = delete;
  Pool& operator=(const Pool&) = delete;

  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<Connection> c) : pool_(pool), conn_(std::move(c)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_.get(); }

   private:
    Pool* pool_;
    std::unique_ptr<Connection> conn_;
  };

  // A connection, opened when none is idle. The error has connectionLost set
  // when the server cannot be reached.
  std::expected<Lease, Error> Acquire();

  // A read: when the connection turns out to be lost, it runs once more on a
  // fresh one (an idle connection may have outlived a server restart).
  std::expected<Rows, Error> Read(const std::function<std::expected<Rows, Error>(Connection&)>& fn);

  // A write in one transaction. It is retried on a fresh connection only when
  // the connection was lost before the transaction began, so a write that may
  // have reached the server is never sent twice.
  std::expected<void, Error> Write(const std::function<std::expected<void, Error>(Connection&)>& fn);

  // Ping tells whether the server answers a trivial query within deadline.
  // It runs on a connection of its own, so that requests holding every
  // pooled one do not hold it up, and a server that stopped answering leaves
  // no stuck connection behind.
  [[nodiscard]] std::expected<void, Error> Ping(std::chrono::milliseconds deadline) const;

  [[nodiscard]] const std::string& Url() const { return url_; }
  [[nodiscard]] std::size_t Size() const { return size_; }

 private:
  void giveBack(std::unique_ptr<Connection> c);

  const std::string url_;
  const std::size_t size_;
  const bool logging_;
  std::mutex mu_;
  std::condition_variable freed_;
  std::vector<std::unique_ptr<Connection>> idle_;
  std::size_t out_ = 0;  // leased or being opened
};

}  // namespace tessera::platform::pg
