// The PostgreSQL connection and pool against a real server started here.

#include "platform/pg/pg.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include <mutex>
#include <regex>
#include <thread>

#include "support/postgres.hpp"

namespace tessera::platform::pg {
namespace {

using tessera::testing::Postgres;
using tessera::testing::SharedPostgres;

// Turns a failed open into an exception, which ends the calling test with the server's reason.
std::unique_ptr<Connection> open(const std::string& url) {
  auto c = Connection::Open(url);
  if (!c) throw std::runtime_error(c.error().message);
  return std::move(*c);
}

TEST(Statements, PlaceholdersOutsideQuotesAreNumberedAndRendered) {
  struct Case {
    std::string sql;
    std::vector<Value> args;
    std::string numbered, rendered;
  };
  // A question mark inside single or double quotes is text and takes no number, so the second case
  // starts at $1 with its third mark. The last case has no value: the placeholder is still
  // numbered, but the rendered text keeps its "?".
  const std::vector<Case> cases = {
      {"SELECT ? , ?", {std::int64_t{5}, std::string("it's")}, "SELECT $1 , $2", "SELECT 5 , 'it''s'"},
      {R"(SELECT '?' , "a?b", ?)", {true}, R"(SELECT '?' , "a?b", $1)", R"(SELECT '?' , "a?b", true)"},
      {"INSERT INTO t VALUES (?,?)",
       {nullptr, 1.5},
       "INSERT INTO t VALUES ($1,$2)",
       "INSERT INTO t VALUES (NULL,1.5)"},
      {"SELECT ?", {}, "SELECT $1", "SELECT ?"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NumberPlaceholders(c.sql), c.numbered) << c.sql;
    EXPECT_EQ(RenderStatement(c.sql, c.args), c.rendered) << c.sql;
  }
}

TEST(Connection, ValuesRoundTripWithTheirTypes) {
  auto c = open(SharedPostgres().NewDatabase());
  // The casts tell the server each parameter's type. The text value holds both kinds of quote, a
  // question mark and a two-byte character, none of which may disturb the statement it is bound
  // to.
  auto rows = c->Query(
      "SELECT ?::bigint AS i, ?::boolean AS b, ?::double precision AS d, ?::text AS t, "
      "?::text AS n, 7::smallint AS s, 'x'::varchar AS v",
      {std::int64_t{-42}, false, 2.25, std::string("caf\xc3\xa9 '\"?"), nullptr});
  ASSERT_TRUE(rows) << rows.error().message;
  ASSERT_EQ(rows->Values.size(), 1u);
  const auto& r = rows->Values[0];
  EXPECT_EQ(rows->Column("t"), 3);
  // An unknown column name gives -1 rather than an error.
  EXPECT_EQ(rows->Column("missing"), -1);
  EXPECT_EQ(std::get<std::int64_t>(r[0]), -42);
  EXPECT_EQ(std::get<bool>(r[1]), false);
  EXPECT_EQ(std::get<double>(r[2]), 2.25);
  EXPECT_EQ(std::get<std::string>(r[3]), "caf\xc3\xa9 '\"?");
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(r[4]));
  // A smallint arrives as the same 64-bit alternative as a bigint, and a varchar as a string, so
  // readers need no case for the narrower types.
  EXPECT_EQ(std::get<std::int64_t>(r[5]), 7);
  EXPECT_EQ(std::get<std::string>(r[6]), "x");
}

TEST(Connection, ChangesErrorsAndTheStatementLog) {
  auto c = open(SharedPostgres().NewDatabase());
  ASSERT_TRUE(c->QueryQuiet("CREATE TABLE t (id bigint PRIMARY KEY, v text)"));
  std::vector<std::string> entries;
  std::mutex mu;
  // The sink refers to the two locals above, so it has to be cleared before the test returns. An
  // assertion that fails in between leaves the function early.
  SetLogSink([&](std::string_view e) {
    std::lock_guard lock(mu);
    entries.emplace_back(e);
  });
  c->SetLogging(true);
  // The result is the number of rows changed: two value groups, two rows.
  EXPECT_EQ(c->Exec("INSERT INTO t VALUES (?, ?), (?, ?)",
                    {std::int64_t{1}, std::string("a"), std::int64_t{2}, std::string("b")}),
            2);
  auto dup = c->Exec("INSERT INTO t VALUES (?, ?)", {std::int64_t{1}, std::string("c")});
  ASSERT_FALSE(dup);
  // 23505 is PostgreSQL's code for a unique violation, and t_pkey the name it gives the primary
  // key of t by default. A refused statement leaves the connection usable, hence the select that
  // follows.
  EXPECT_EQ(dup.error().sqlState, "23505");
  EXPECT_EQ(dup.error().constraint, "t_pkey");
  EXPECT_FALSE(dup.error().connectionLost);
  auto bad = c->Query("SELECT nope FROM t", {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "column \"nope\" does not exist");
  SetLogSink(nullptr);

  // One entry for the insert of two rows, one for the duplicate and one for the unknown column. A
  // failure puts its error and its statement in a single entry, as the checks on the second one
  // show.
  ASSERT_EQ(entries.size(), 3u);
  // Date, place, duration, rows, the statement with its values.
  const std::regex entry(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \S+pg_test\.cpp:\d+ \[\d+\.\d{2}ms\] \[rows:2\] INSERT INTO t VALUES \(1, 'a'\), \(2, 'b'\)\n$)");
  EXPECT_TRUE(std::regex_match(entries[0], entry)) << entries[0];
  EXPECT_NE(entries[1].find(" error: duplicate key value violates unique constraint \"t_pkey\"\n"),
            std::string::npos)
      << entries[1];
  EXPECT_NE(entries[1].find("[rows:0] INSERT INTO t VALUES (1, 'c')\n"), std::string::npos) << entries[1];
}

TEST(Connection, TransactionsCommitOrRollBack) {
  auto c = open(SharedPostgres().NewDatabase());
  ASSERT_TRUE(c->QueryQuiet("CREATE TABLE t (v int)"));
  auto ok = c->Transaction([&]() -> std::expected<void, Error> {
    if (auto r = c->Exec("INSERT INTO t VALUES (1)"); !r) return std::unexpected(r.error());
    return {};
  });
  EXPECT_TRUE(ok);
  // The insert itself succeeds; returning an error from the callback is what undoes it. The caller
  // gets that same error back, and the connection can be used again.
  auto refused = c->Transaction([&]() -> std::expected<void, Error> {
    (void)c->Exec("INSERT INTO t VALUES (2)");
    Error e;
    e.message = "changed my mind";
    return std::unexpected(e);
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "changed my mind");
  EXPECT_TRUE(c->Reusable());
  // Only the first transaction's row is left. count(*) is a bigint, so it is read as a 64-bit
  // integer.
  EXPECT_EQ(std::get<std::int64_t>(c->Query("SELECT count(*) FROM t")->Values[0][0]), 1);
}

TEST(Pool, AConnectionLostMidwayIsRetriedForReadsNeverForWrites) {
  const std::string url = SharedPostgres().NewDatabase();
  auto admin = open(url);
  ASSERT_TRUE(admin->QueryQuiet("CREATE TABLE t (v int)"));
  Pool pool(url, 2);
  // Ends the very backend that runs it, so the connection breaks in the middle of the callback.
  const std::string suicide = "SELECT pg_terminate_backend(pg_backend_pid())";

  int reads = 0;
  auto read = pool.Read([&](Connection& c) -> std::expected<Rows, Error> {
    ++reads;
    // Only the first run cuts its connection. Its query then fails, Read calls the function again,
    // and the second run succeeds, giving two reads. A read callback must therefore tolerate being
    // repeated.
    if (reads == 1) (void)c.QueryQuiet(suicide);
    return c.Query("SELECT 1 AS one");
  });
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(reads, 2);

  int writes = 0;
  // The connection dies after the insert has worked. Running the callback again could apply a
  // write twice, so the error goes to the caller after one run.
  auto write = pool.Write([&](Connection& c) -> std::expected<void, Error> {
    ++writes;
    if (auto r = c.Exec("INSERT INTO t VALUES (1)"); !r) return std::unexpected(r.error());
    if (auto r = c.QueryQuiet(suicide); !r) return std::unexpected(r.error());
    return {};
  });
  ASSERT_FALSE(write);
  EXPECT_TRUE(write.error().connectionLost);
  EXPECT_EQ(writes, 1);
  // Asked over a separate connection: the insert was never committed, so the table is empty.
  EXPECT_EQ(std::get<std::int64_t>(admin->Query("SELECT count(*) FROM t")->Values[0][0]), 0);
}

TEST(Pool, AWriteOnAConnectionThatDiedIdleRunsOnceOnAFreshOne) {
  const std::string url = SharedPostgres().NewDatabase();
  auto admin = open(url);
  ASSERT_TRUE(admin->QueryQuiet("CREATE TABLE t (v int)"));
  // With a single slot, the write below has to meet the connection whose process is ended here.
  Pool pool(url, 1);
  int pid = 0;
  ASSERT_TRUE(pool.Read([&](Connection& c) {
    auto r = c.Query("SELECT pg_backend_pid()");
    if (r) pid = static_cast<int>(std::get<std::int64_t>(r->Values[0][0]));
    return r;
  }));
  // The pooled connection is cut while idle, as a server restart would.
  ASSERT_TRUE(admin->Query("SELECT pg_terminate_backend(?)", {std::int64_t{pid}}));
  // pg_terminate_backend only signals the process and may return before it is gone. Waiting until
  // the pid has left pg_stat_activity makes sure the write finds a dead connection.
  while (std::get<std::int64_t>(
             admin->Query("SELECT count(*) FROM pg_stat_activity WHERE pid = ?", {std::int64_t{pid}})
                 ->Values[0][0]) != 0)
    std::this_thread::yield();
  int writes = 0;
  auto w = pool.Write([&](Connection& c) -> std::expected<void, Error> {
    ++writes;
    if (auto r = c.Exec("INSERT INTO t VALUES (1)"); !r) return std::unexpected(r.error());
    return {};
  });
  ASSERT_TRUE(w) << w.error().message;
  // The callback counts its own runs, so one run means the dead connection was replaced before the
  // callback started. That is why a write can go ahead here, unlike one cut midway.
  EXPECT_EQ(writes, 1);
  EXPECT_EQ(std::get<std::int64_t>(admin->Query("SELECT count(*) FROM t")->Values[0][0]), 1);
}

TEST(Pool, CallersBeyondTheSizeWaitForAConnection) {
  const std::string url = SharedPostgres().NewDatabase();
  Pool pool(url, 3);
  // Twelve callers on three connections must share: each holds one for at least 50 ms, so nine of
  // them wait at first.
  constexpr int callers = 12;
  std::vector<std::thread> threads;
  for (int i = 0; i < callers; ++i) {
    threads.emplace_back([&] {
      auto r = pool.Read([](Connection& c) { return c.Query("SELECT pg_sleep(0.05)"); });
      EXPECT_TRUE(r) << (r ? "" : r.error().message);
    });
  }
  // The threads use the pool by reference and must end before it does. Joining also means the
  // count below is taken after the callers have finished.
  for (auto& t : threads) t.join();
  auto admin = open(url);
  // Only the pool's connections were ever opened to this database (plus this one).
  auto n = admin->Query("SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()");
  // Three from the pool and one for admin. The filter on the database name leaves out connections
  // other tests hold on the shared server.
  EXPECT_LE(std::get<std::int64_t>(n->Values[0][0]), 4);
}

TEST(Pool, RecoversOnceTheServerIsBack) {
  // A server of its own, because stopping the shared one would break other tests.
  Postgres own;
  const std::string url = own.NewDatabase();
  Pool pool(url, 2);
  auto ping = [&] { return pool.Read([](Connection& c) { return c.Query("SELECT 1"); }); };
  // Leaves the pool with a connection made before the stop, so the later calls meet a stale one as
  // well as a server that is down.
  ASSERT_TRUE(ping());
  own.Stop();
  auto down = ping();
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().connectionLost);
  own.Start();
  // The same pool and URL work again after the restart; nothing has to be rebuilt.
  auto up = ping();
  EXPECT_TRUE(up) << up.error().message;
}

// A peer that takes connections into its backlog and never says a word, as a
// hung server does.
class SilentPeer {
 public:
  // The zeroed address asks for port 0, so the system picks one and getsockname reads it back.
  // Nothing calls accept: the kernel completes the handshake by itself, so a client connects and
  // then waits for a reply that never comes.
  SilentPeer() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The calls run left to right and stop at the first failure, so listen needs a successful bind
    // and the port is read only from a listening socket.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("no listening socket");
    port_ = ntohs(a.sin_port);
  }
  ~SilentPeer() { ::close(fd_); }
  SilentPeer(const SilentPeer&) = delete;
  SilentPeer& operator=(const SilentPeer&) = delete;
  [[nodiscard]] std::string Url() const { return "postgresql://127.0.0.1:" + std::to_string(port_) + "/x"; }

 private:
  int fd_;
  int port_ = 0;
};

TEST(Pool, PingAsksTheServerWithinItsDeadline) {
  Postgres own;
  const std::string url = own.NewDatabase();
  SilentPeer silent;
  Pool pool(url, 1);
  Pool hung(silent.Url(), 1);
  // Every pooled connection is taken: the ping does not wait for one.
  auto held = pool.Acquire();
  ASSERT_TRUE(held) << held.error().message;
  struct Step {
    std::string name;
    Pool* pool;
    std::function<void()> before;
    std::string error;  // the start of the reason; empty when it answers
  };
  // The order matters: a step starts from the state the one before it left, so the server is
  // stopped and then started again. The held connection stays taken throughout.
  const std::vector<Step> steps = {
      {"running, every connection taken", &pool, [] {}, ""},
      {"stopped", &pool, [&] { own.Stop(); }, "connection to server on socket "},
      {"started again", &pool, [&] { own.Start(); }, ""},
      {"a server that never answers", &hung, [] {}, "no answer within 300 ms"},
  };
  for (const auto& s : steps) {
    s.before();
    // The same 300 ms appears in the reason expected from the silent peer.
    auto r = s.pool->Ping(std::chrono::milliseconds(300));
    if (s.error.empty()) {
      // The text after the check is evaluated only on failure, so error() is not touched when the
      // ping succeeded.
      EXPECT_TRUE(r) << s.name << ": " << r.error().message;
      continue;
    }
    ASSERT_FALSE(r) << s.name;
    EXPECT_TRUE(r.error().message.starts_with(s.error)) << s.name << ": " << r.error().message;
    // libpq messages may span lines and end in a newline, so the reason has to be reduced to one
    // line.
    EXPECT_EQ(r.error().message.find('\n'), std::string::npos) << s.name << ": one line";
    EXPECT_TRUE(r.error().connectionLost) << s.name;
  }
}

}  // namespace
}  // namespace tessera::platform::pg
