/*
 * Exercises the SQLite wrapper on a real file in a directory made for the running test. The
 * fixture installs a log sink before the test body and removes it afterwards, collecting entries
 * under a mutex. Calling open() twice in a test gives two connections to the same file, which is
 * how commits and locks are observed from outside. Failures come back as plain strings, compared
 * with SQLite's own wording.
 */
#include "platform/sqlite/sqlite.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

namespace sq = tessera::platform::sqlite;
namespace fs = std::filesystem;

namespace {

class SqliteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests running in parallel out of each other's files. A
    // leftover directory of the same name is removed first, so the database starts empty.
    dir = fs::temp_directory_path() / ("sqlite_test_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir);
    fs::create_directories(dir);
    sq::SetLogSink([this](std::string_view e) {
      std::lock_guard lock(mu);
      entries.emplace_back(e);
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture and must be gone before the fixture is.
    sq::SetLogSink(nullptr);
    fs::remove_all(dir);
  }
  // Every call opens the same t.db with its own busy timeout. A failure is recorded without
  // stopping the test, and the caller gets null.
  std::unique_ptr<sq::Database> open(std::chrono::milliseconds busy = std::chrono::milliseconds(5000)) {
    auto db = sq::Database::Open((dir / "t.db").string(), {busy});
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error());
    return db ? std::move(*db) : nullptr;
  }
  // Returns a copy, so the checks can walk it without holding the lock.
  std::vector<std::string> log() {
    std::lock_guard lock(mu);
    return entries;
  }

  fs::path dir;
  std::mutex mu;
  std::vector<std::string> entries;
};

TEST_F(SqliteTest, OpenCreatesTheFileAndFailsInAMissingDirectory) {
  auto db = open();
  ASSERT_TRUE(db);
  EXPECT_TRUE(fs::exists(dir / "t.db"));

  // Opening creates the file but not the directories above it.
  auto missing = sq::Database::Open((dir / "nope" / "t.db").string());
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "unable to open database file");
}

TEST_F(SqliteTest, ValuesAreBoundNeverSpliced) {
  auto db = open();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a text, b integer)"));
  // Spliced into the insert, this text would close the literal and drop the table. Bound, it is
  // stored as it stands and found again by an equal value.
  const std::string evil = "x'); DROP TABLE t; --";
  ASSERT_EQ(db->Exec("INSERT INTO t (a, b) VALUES (?, ?)", {evil, std::int64_t{7}}).value(), 1);
  auto rows = db->Query("SELECT a, b FROM t WHERE a = ?", {evil});
  ASSERT_TRUE(rows) << rows.error();
  ASSERT_EQ(rows->Values.size(), 1u);
  EXPECT_EQ(sq::AsText(rows->Values[0][0]), evil);
  EXPECT_EQ(sq::AsInt(rows->Values[0][1]), 7);
  EXPECT_EQ(rows->Column("b"), 1);
  EXPECT_EQ(rows->Column("c"), -1);
}

TEST_F(SqliteTest, ValueCountMustMatchPlaceholders) {
  auto db = open();
  // Two placeholders and one value: the call is refused instead of leaving the second one unset.
  auto r = db->Query("SELECT ?, ?", {std::int64_t{1}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "statement expects 2 values, got 1");
}

TEST_F(SqliteTest, RenderStatementPutsValuesInPlace) {
  struct Case {
    std::string name, sql;
    std::vector<sq::Value> args;
    std::string want;
  };
  // Rendering is one pass over the statement, so text already put in place is not searched again:
  // with the values "?" and 2, the result is ('?', 2), not a 2 inside the quotes.
  const std::vector<Case> cases = {
      {"text quoted", "SELECT ?", {std::string("ab")}, "SELECT 'ab'"},
      {"quote doubled", "SELECT ?", {std::string("it's")}, "SELECT 'it''s'"},
      {"numbers bare", "VALUES (?,?)", {std::int64_t{-3}, 1.5}, "VALUES (-3,1.5)"},
      {"booleans bare", "VALUES (?,?)", {true, false}, "VALUES (true,false)"},
      {"null", "VALUES (?)", {nullptr}, "VALUES (NULL)"},
      {"question marks inside literals stay",
       R"(SELECT '?', "a?" , ?)",
       {std::int64_t{1}},
       R"(SELECT '?', "a?" , 1)"},
      {"a value holding a question mark",
       "VALUES (?, ?)",
       {std::string("?"), std::int64_t{2}},
       "VALUES ('?', 2)"},
  };
  for (const auto& c : cases) EXPECT_EQ(sq::RenderStatement(c.sql, c.args), c.want) << c.name;
}

TEST_F(SqliteTest, StatementLogEntries) {
  auto db = open();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a text)"));  // logging still off
  EXPECT_TRUE(log().empty());

  db->SetLogging(true);
  // Entries name the caller's line, so this must stay directly above the insert it refers to.
  const int line = __LINE__ + 1;
  ASSERT_TRUE(db->Exec("INSERT INTO t (a) VALUES (?)", {std::string("v")}));
  ASSERT_TRUE(db->Query("SELECT a FROM t WHERE a <> ?", {std::string("zz")}));
  ASSERT_TRUE(db->Query("SELECT a FROM t WHERE a = ?", {std::string("none")}));
  // QueryQuiet leaves no entry, and neither do the transaction's own begin and commit. That makes
  // five: the insert, two selects, the delete and the failed insert.
  ASSERT_TRUE(db->QueryQuiet("SELECT name FROM sqlite_master"));
  ASSERT_TRUE(db->Transaction([&]() -> std::expected<void, std::string> {
    if (auto r = db->Exec("DELETE FROM t WHERE a = ?", {std::string("x")}); !r)
      return std::unexpected(r.error());
    return {};
  }));
  auto bad = db->Exec("INSERT INTO missing (a) VALUES (?)", {std::int64_t{1}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no such table: missing");

  const auto entries = log();
  ASSERT_EQ(entries.size(), 5u);
  const std::string file = __FILE__;
  // The groups are file, line, row count and statement. The dot does not match a newline, so an
  // entry must be a single line to fit.
  const std::regex head(
      R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (.*):(\d+) \[\d+\.\d{2}ms\] \[rows:(\d+)\] (.*)\n$)");
  struct Want {
    std::string rows, sql;
  };
  const std::vector<Want> want = {
      {"1", "INSERT INTO t (a) VALUES ('v')"},
      {"1", "SELECT a FROM t WHERE a <> 'zz'"},
      {"0", "SELECT a FROM t WHERE a = 'none'"},
      {"0", "DELETE FROM t WHERE a = 'x'"},
  };
  // Covers the first four entries; the failed one has an extra error line and is checked apart.
  // The row count means rows changed for Exec and rows returned for Query, so the select for
  // 'none' logs 0.
  for (std::size_t i = 0; i < want.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(entries[i], m, head)) << entries[i];
    EXPECT_EQ(m[1].str(), file) << entries[i];
    EXPECT_EQ(m[3].str(), want[i].rows) << entries[i];
    EXPECT_EQ(m[4].str(), want[i].sql) << entries[i];
  }
  std::smatch m;
  ASSERT_TRUE(std::regex_match(entries[0], m, head));
  EXPECT_EQ(m[2].str(), std::to_string(line));

  // The failed insert: an error entry, then its own entry.
  const std::string& failed = entries[4];
  EXPECT_NE(failed.find(" error: no such table: missing\n"), std::string::npos) << failed;
  EXPECT_NE(failed.find("[rows:0] INSERT INTO missing (a) VALUES (1)\n"), std::string::npos) << failed;
}

TEST_F(SqliteTest, TransactionCommitsOrRollsBack) {
  auto db = open();
  ASSERT_TRUE(db->Exec("CREATE TABLE t (a integer)"));
  auto failed = db->Transaction([&]() -> std::expected<void, std::string> {
    EXPECT_TRUE(db->Exec("INSERT INTO t (a) VALUES (1)"));
    // The insert has worked by now; the returned error is what rolls it back and is passed on
    // unchanged.
    return std::unexpected("stop");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "stop");
  EXPECT_TRUE(db->Query("SELECT a FROM t")->Values.empty());

  ASSERT_TRUE(db->Transaction([&]() -> std::expected<void, std::string> {
    if (auto r = db->Exec("INSERT INTO t (a) VALUES (2)"); !r) return std::unexpected(r.error());
    return {};
  }));
  // A second connection sees only committed data, so its single row proves that the 2 was
  // committed and the 1 was not.
  auto other = open();
  EXPECT_EQ(other->Query("SELECT a FROM t")->Values.size(), 1u);
}

TEST_F(SqliteTest, BusyTimeoutWaitsThenFails) {
  auto holder = open();
  ASSERT_TRUE(holder->Exec("CREATE TABLE t (a integer)"));
  // Takes the write lock at once, before anything is written, and keeps it until the COMMIT below.
  ASSERT_TRUE(holder->Exec("BEGIN IMMEDIATE"));

  // Gives up after about 50 ms, while the holder still has the lock, so the failure does not
  // depend on timing.
  auto impatient = open(std::chrono::milliseconds(50));
  auto r = impatient->Transaction([&]() -> std::expected<void, std::string> {
    if (auto e = impatient->Exec("INSERT INTO t (a) VALUES (1)"); !e) return std::unexpected(e.error());
    return {};
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "database is locked");

  // A writer that waits long enough gets through once the lock goes away.
  auto patient = open(std::chrono::milliseconds(10000));
  // Frees the lock after 100 ms, far inside the 10 second timeout. Until the join, the holder
  // connection is used by this thread alone.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(holder->Exec("COMMIT"));
  });
  auto ok = patient->Transaction([&]() -> std::expected<void, std::string> {
    if (auto e = patient->Exec("INSERT INTO t (a) VALUES (1)"); !e) return std::unexpected(e.error());
    return {};
  });
  // Joined before the result is checked, since destroying a running thread object would end the
  // process.
  release.join();
  EXPECT_TRUE(ok) << ok.error();
}

TEST_F(SqliteTest, AFileThatIsNotADatabaseFailsAtItsFirstStatement) {
  std::ofstream(dir / "t.db")
      << "this is not a database, just some text that is long enough to be a header....";
  // SQLite does not read the header until it needs the file, so opening succeeds and the first
  // query reports the problem.
  auto db = sq::Database::Open((dir / "t.db").string());
  ASSERT_TRUE(db) << db.error();
  auto r = (*db)->Query("SELECT name FROM sqlite_master");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "file is not a database");
}

TEST_F(SqliteTest, ColumnHelpersReadNullAsEmpty) {
  EXPECT_EQ(sq::AsInt(nullptr), 0);
  EXPECT_EQ(sq::AsText(nullptr), "");
  EXPECT_FALSE(sq::AsBool(nullptr));
  // SQLite has no boolean type of its own and keeps truth values as integers, hence the reading of
  // 1 and 0.
  EXPECT_TRUE(sq::AsBool(std::int64_t{1}));
  EXPECT_FALSE(sq::AsBool(std::int64_t{0}));
}

}  // namespace
