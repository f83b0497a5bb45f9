/*
 * Runs SQL on PostgreSQL through libpq and shares a bounded set of connections between threads.
 * Statements on a Connection go through run, which numbers the placeholders, sends the values as
 * text and turns the answer into typed cells or an Error. Pool::Read and Pool::Write lease a
 * connection, use the connectionLost and notStarted flags of that Error to decide on a second try,
 * and give the connection back when the lease ends. The idle list and the out_ count change only
 * under the pool's mutex. Ping uses neither of them and connects on its own.
 */
#include "platform/pg/pg.hpp"

#include <fmt/format.h>
#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace tessera::platform::pg {

namespace {

// Built on the first call, so a sink can be set even while other static objects are still being
// constructed.
sqllog::StatementLog& statementLog() {
  static sqllog::StatementLog log;
  return log;
}

// No text stands for SQL NULL, which keeps it apart from an empty string. A double is written in
// the shortest form that reads back as the same value, so 0.1 goes out as "0.1".
std::optional<std::string> paramText(const Value& v) {
  struct Visitor {
    std::optional<std::string> operator()(std::nullptr_t) const { return std::nullopt; }
    std::optional<std::string> operator()(std::int64_t i) const { return fmt::format("{}", i); }
    std::optional<std::string> operator()(double d) const { return fmt::format("{}", d); }
    std::optional<std::string> operator()(bool b) const { return std::string(b ? "true" : "false"); }
    std::optional<std::string> operator()(const std::string& s) const { return s; }
  };
  return std::visit(Visitor{}, v);
}

// Type numbers from the server's catalogue that read as something other than text.
constexpr Oid boolOid = 16, int8Oid = 20, int2Oid = 21, int4Oid = 23, oidOid = 26, float4Oid = 700,
              float8Oid = 701, numericOid = 1700;

// Relies on run asking for text results: a boolean arrives as "t" or "f" and a number as digits.
// NULL is tested first because libpq gives an empty string for it, which would otherwise read as
// 0, false or "". A numeric with more digits than a double holds is rounded.
Value cellValue(const PGresult* res, int row, int col) {
  if (PQgetisnull(res, row, col)) return nullptr;
  const char* text = PQgetvalue(res, row, col);
  const int len = PQgetlength(res, row, col);
  switch (PQftype(res, col)) {
    case boolOid:
      return text[0] == 't';
    case int8Oid:
    case int2Oid:
    case int4Oid:
    case oidOid:
      return static_cast<std::int64_t>(std::strtoll(text, nullptr, 10));
    case float4Oid:
    case float8Oid:
    case numericOid:
      return std::strtod(text, nullptr);
    default:
      return std::string(text, static_cast<std::size_t>(len));
  }
}

std::string trimmed(const char* msg) {
  std::string s = msg != nullptr ? msg : "";
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

// Takes the server's own fields first, then the result's text, then the connection's, then a fixed
// phrase, so message is never empty. res may be null, as when libpq could not produce a result at
// all.
Error errorOf(pg_conn* conn, const PGresult* res) {
  Error e;
  if (res != nullptr) {
    if (const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY)) e.message = primary;
    if (const char* state = PQresultErrorField(res, PG_DIAG_SQLSTATE)) e.sqlState = state;
    if (const char* c = PQresultErrorField(res, PG_DIAG_CONSTRAINT_NAME)) e.constraint = c;
    if (e.message.empty()) e.message = trimmed(PQresultErrorMessage(res));
  }
  if (e.message.empty()) e.message = trimmed(PQerrorMessage(conn));
  if (e.message.empty()) e.message = "database connection lost";
  // Class 08 is connection exceptions; 57P01, 57P02 and 57P03 are the server shutting down,
  // crashing or not yet accepting connections. They count as a loss even if libpq still shows the
  // connection as open.
  e.connectionLost = PQstatus(conn) == CONNECTION_BAD || e.sqlState.starts_with("08") ||
                     e.sqlState == "57P01" || e.sqlState == "57P02" || e.sqlState == "57P03";
  return e;
}

struct ResultCloser {
  void operator()(PGresult* r) const { PQclear(r); }
};
using ResultPtr = std::unique_ptr<PGresult, ResultCloser>;

// Replaces libpq's default processor, which prints server notices to stderr.
void noNotices(void*, const char*) {}

struct ConnCloser {
  void operator()(pg_conn* c) const { PQfinish(c); }
};

// Waits until the connection's socket is ready for events or until passes.
bool waitFor(pg_conn* c, short events, std::chrono::steady_clock::time_point until) {
  for (;;) {
    // The time left is worked out anew in each round, so a poll cut short by a signal does not
    // stretch the deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{.fd = PQsocket(c), .events = events, .revents = 0};
    if (p.fd < 0) return false;
    // The cast drops fractions, so one millisecond is added: with 2.7 ms left, poll gets 3 and not
    // 2. A hang-up or socket error also makes n positive; the libpq call that follows then reports
    // it.
    const int n = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (n > 0) return true;
    if (n < 0 && errno != EINTR) return false;
  }
}

}  // namespace

void SetLogSink(LogSink sink) { statementLog().SetSink(std::move(sink)); }

// "a = ? AND b = ?" becomes "a = $1 AND b = $2"; the count starts again with each call.
std::string NumberPlaceholders(std::string_view sql) {
  int n = 0;
  return sqllog::ReplacePlaceholders(sql, [&](std::string& out) {
    out += fmt::format("${}", ++n);
    return true;
  });
}

std::unique_ptr<Connection> Connection::open(const std::string& url, Error& err) {
  // Listed first so that a connect_timeout in the URL wins.
  const char* keys[] = {"connect_timeout", "dbname", nullptr};
  const char* values[] = {"10", url.c_str(), nullptr};
  // The final 1 makes libpq expand dbname, so the whole URL is parsed there and not taken as a
  // database name.
  pg_conn* c = PQconnectdbParams(keys, values, 1);
  err.connectionLost = true;
  if (c == nullptr) {
    err.message = "out of memory";
    return nullptr;
  }
  if (PQstatus(c) != CONNECTION_OK) {
    // The text belongs to the connection, so it is copied before PQfinish, which a failed
    // connection needs as well.
    err.message = trimmed(PQerrorMessage(c));
    PQfinish(c);
    return nullptr;
  }
  PQsetNoticeProcessor(c, noNotices, nullptr);
  return std::unique_ptr<Connection>(new Connection(c));
}

std::expected<std::unique_ptr<Connection>, Error> Connection::Open(const std::string& url) {
  Error err;
  auto c = open(url, err);
  if (!c) return std::unexpected(std::move(err));
  return c;
}

Connection::~Connection() { PQfinish(conn_); }

// Reads libpq's last known state without asking the server, so a connection that died while idle
// still looks healthy until it is used.
bool Connection::Healthy() const { return PQstatus(conn_) == CONNECTION_OK; }

bool Connection::Reusable() const { return Healthy() && PQtransactionStatus(conn_) == PQTRANS_IDLE; }

std::expected<Connection::Result, Error> Connection::run(std::string_view sql,
                                                         const std::vector<Value>& args) {
  const std::string text = NumberPlaceholders(sql);
  std::vector<std::optional<std::string>> params;
  params.reserve(args.size());
  for (const auto& a : args) params.push_back(paramText(a));
  std::vector<const char*> ptrs;
  ptrs.reserve(params.size());
  // The pointers lead into params, which must stay unchanged until the call below returns. A null
  // pointer is sent as NULL.
  for (const auto& p : params) ptrs.push_back(p ? p->c_str() : nullptr);
  // Without given types the server infers each parameter's type from the statement. The last 0
  // asks for text results, which cellValue depends on.
  ResultPtr res(PQexecParams(conn_, text.c_str(), static_cast<int>(ptrs.size()), nullptr, ptrs.data(),
                             nullptr, nullptr, 0));
  const auto status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
    return std::unexpected(errorOf(conn_, res.get()));
  Result r;
  // The count comes as text: "3" after an update of three rows, empty for commands such as BEGIN,
  // which then count as 0.
  const char* changed = PQcmdTuples(res.get());
  r.changes = changed != nullptr && *changed != '\0' ? std::strtoll(changed, nullptr, 10) : 0;
  if (status == PGRES_TUPLES_OK) {
    const int cols = PQnfields(res.get());
    const int rows = PQntuples(res.get());
    for (int c = 0; c < cols; ++c) r.rows.Columns.emplace_back(PQfname(res.get(), c));
    r.rows.Values.reserve(static_cast<std::size_t>(rows));
    for (int i = 0; i < rows; ++i) {
      auto& row = r.rows.Values.emplace_back();
      row.reserve(static_cast<std::size_t>(cols));
      for (int c = 0; c < cols; ++c) row.push_back(cellValue(res.get(), i, c));
    }
  }
  return r;
}

std::expected<std::int64_t, Error> Connection::Exec(std::string_view sql, const std::vector<Value>& args,
                                                    std::source_location loc) {
  // The wall clock dates the log entry; the steady clock measures the duration, so a clock
  // adjustment cannot distort it.
  const auto wall = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  auto r = run(sql, args);
  if (logging_) {
    const auto took = std::chrono::steady_clock::now() - start;
    // Must come before the error is moved out below, since the log is given a pointer to its
    // message.
    statementLog().Write(loc, wall, took, sql, args, r ? r->changes : 0, r ? nullptr : &r.error().message);
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return r->changes;
}

std::expected<Rows, Error> Connection::Query(std::string_view sql, const std::vector<Value>& args,
                                             std::source_location loc) {
  const auto wall = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  auto r = run(sql, args);
  if (logging_) {
    const auto took = std::chrono::steady_clock::now() - start;
    // A query is logged with the number of rows it returned, a failed one with 0.
    const auto n = r ? static_cast<std::int64_t>(r->rows.Values.size()) : 0;
    statementLog().Write(loc, wall, took, sql, args, n, r ? nullptr : &r.error().message);
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->rows);
}

std::expected<Rows, Error> Connection::QueryQuiet(std::string_view sql, const std::vector<Value>& args) {
  auto r = run(sql, args);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::move(r->rows);
}

std::expected<void, Error> Connection::Transaction(const std::function<std::expected<void, Error>()>& fn) {
  if (auto b = run("BEGIN", {}); !b) {
    Error e = std::move(b.error());
    // Tells Write that fn has not been called, which is what makes a second try possible.
    e.notStarted = true;
    return std::unexpected(std::move(e));
  }
  auto r = fn();
  if (!r) {
    (void)run("ROLLBACK", {});
    return r;
  }
  // notStarted stays false here: when the connection breaks during COMMIT, nobody can tell whether
  // the server applied it. The commit's error is returned, whatever ROLLBACK gives.
  if (auto c = run("COMMIT", {}); !c) {
    (void)run("ROLLBACK", {});
    return std::unexpected(std::move(c.error()));
  }
  return {};
}

// A size of 0 becomes 1, since Acquire would otherwise wait forever.
Pool::Pool(std::string url, std::size_t size, bool logging)
    : url_(std::move(url)), size_(size == 0 ? 1 : size), logging_(logging) {}

// Idle connections close with the list. Leases hold a plain pointer to the pool, so they must end
// before it does.
Pool::~Pool() = default;

Pool::Lease::~Lease() {
  // A moved-from lease keeps pool_ but has lost conn_, so testing conn_ is what prevents a second
  // return.
  if (pool_ != nullptr && conn_) pool_->giveBack(std::move(conn_));
}

void Pool::giveBack(std::unique_ptr<Connection> c) {
  {
    std::lock_guard lock(mu_);
    // The slot is freed even when the connection is dropped, so that a waiter can open a new one.
    --out_;
    // A connection left inside a transaction or cut off is not handed out again.
    if (c->Reusable()) idle_.push_back(std::move(c));
  }
  freed_.notify_one();
  // A dropped connection closes here, outside the lock.
}

std::expected<Pool::Lease, Error> Pool::Acquire() {
  std::unique_lock lock(mu_);
  // Waits without a time limit. A connection is opened only when idle_ is empty, so idle and
  // leased ones together stay within size_.
  freed_.wait(lock, [this] { return !idle_.empty() || out_ < size_; });
  // Reserves the slot before the lock is released; otherwise two callers could both open the last
  // allowed connection.
  ++out_;
  if (!idle_.empty()) {
    auto c = std::move(idle_.back());
    idle_.pop_back();
    return Lease(this, std::move(c));
  }
  // Connecting can take seconds, and holding the lock would keep others from returning or taking
  // connections.
  lock.unlock();
  Error err;
  auto c = Connection::open(url_, err);
  if (!c) {
    lock.lock();
    // Gives the reserved slot back and wakes one waiter, which then tries for itself.
    --out_;
    lock.unlock();
    freed_.notify_one();
    return std::unexpected(std::move(err));
  }
  c->SetLogging(logging_);
  return Lease(this, std::move(c));
}

std::expected<Rows, Error> Pool::Read(const std::function<std::expected<Rows, Error>(Connection&)>& fn) {
  for (int attempt = 0;; ++attempt) {
    auto lease = Acquire();
    if (!lease) return std::unexpected(std::move(lease.error()));
    auto r = fn(**lease);
    // The lease ends with the round, before the next Acquire, so even a pool of one can try again.
    // fn may run twice and has to tolerate that.
    if (r || !r.error().connectionLost || attempt > 0) return r;
  }
}

std::expected<void, Error> Pool::Ping(std::chrono::milliseconds deadline) const {
  // One fixed end time covers connecting, sending and reading together.
  const auto until = std::chrono::steady_clock::now() + deadline;
  auto failed = [&](pg_conn* c, std::string why) {
    Error e;
    e.connectionLost = true;
    e.message = why.empty() && c != nullptr ? trimmed(PQerrorMessage(c)) : std::move(why);
    // libpq's hint lines follow the reason; the reason alone reads as one line.
    e.message = e.message.substr(0, e.message.find('\n'));
    if (e.message.empty()) e.message = "database connection lost";
    return std::unexpected(std::move(e));
  };
  const std::string late = fmt::format("no answer within {} ms", deadline.count());
  const char* keys[] = {"dbname", nullptr};
  const char* values[] = {url_.c_str(), nullptr};
  std::unique_ptr<pg_conn, ConnCloser> conn(PQconnectStartParams(keys, values, 1));
  pg_conn* c = conn.get();
  if (c == nullptr) return failed(nullptr, "out of memory");
  if (PQstatus(c) == CONNECTION_BAD) return failed(c, "");
  // Connecting without blocking, so that the deadline covers it too.
  for (auto step = PGRES_POLLING_WRITING; step != PGRES_POLLING_OK; step = PQconnectPoll(c)) {
    if (step == PGRES_POLLING_FAILED) return failed(c, "");
    // waitFor asks for the socket each time, because libpq may switch to another one while
    // connecting.
    if (!waitFor(c, step == PGRES_POLLING_READING ? POLLIN : POLLOUT, until)) return failed(c, late);
  }
  PQsetNoticeProcessor(c, noNotices, nullptr);
  // In non-blocking mode part of the query may stay in libpq's buffer, so the loop below flushes
  // until PQflush gives 0.
  if (PQsetnonblocking(c, 1) != 0 || PQsendQuery(c, "SELECT 1") == 0) return failed(c, "");
  for (int pending; (pending = PQflush(c)) != 0;) {
    if (pending < 0) return failed(c, "");
    // Waits for input as well, since a server that is itself blocked on sending may not read until
    // its data is taken.
    if (!waitFor(c, POLLIN | POLLOUT, until)) return failed(c, late);
    if (PQconsumeInput(c) == 0) return failed(c, "");
  }
  bool answered = false;
  for (;;) {
    // PQgetResult blocks while libpq is busy, which would escape the deadline.
    while (PQisBusy(c) != 0) {
      if (!waitFor(c, POLLIN, until)) return failed(c, late);
      if (PQconsumeInput(c) == 0) return failed(c, "");
    }
    ResultPtr res(PQgetResult(c));
    // A null result marks the end of the query's answer.
    if (!res) break;
    if (PQresultStatus(res.get()) != PGRES_TUPLES_OK) return std::unexpected(errorOf(c, res.get()));
    answered = true;
  }
  if (!answered) return failed(c, "");
  return {};
}

std::expected<void, Error> Pool::Write(const std::function<std::expected<void, Error>(Connection&)>& fn) {
  for (int attempt = 0;; ++attempt) {
    auto lease = Acquire();
    if (!lease) return std::unexpected(std::move(lease.error()));
    Connection& c = **lease;
    auto r = c.Transaction([&] { return fn(c); });
    // After a restart, BEGIN on an old idle connection fails with both flags set, and the second
    // round runs. A loss later in the transaction lacks notStarted and is returned at once.
    if (r || !(r.error().connectionLost && r.error().notStarted) || attempt > 0) return r;
  }
}

}  // namespace tessera::platform::pg
