/*
 * Exercises the user store against real SQLite files, from creating or extending the table to
 * matching passwords. Each test opens the store with NewDataHandler on the path set by the
 * fixture, and some go through h.db with plain SQL to inspect or break the table. A fresh file
 * numbers its rows from 1, which is why ids can be written out in the expectations. Failed writes
 * return an error text, while failed reads look like empty results.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "auth/bcrypt.hpp"
#include "auth/store_fixture.hpp"

namespace tessera::auth {
namespace {

namespace sq = platform::sqlite;
using StoreTest = testing::StoreFixture;

// The id is left unset, so createUser lets the database number the row.
User withLogin(std::string login, std::string hash = {}) {
  User u;
  u.Login = std::move(login);
  u.PasswordHash = std::move(hash);
  return u;
}

// Opens the file without NewDataHandler, so a test can lay down an older table before the store
// sees it.
std::unique_ptr<sq::Database> rawDb(const std::string& path) { return std::move(*sq::Database::Open(path)); }

TEST_F(StoreTest, SchemaHasTheExactTable) {
  auto h = NewDataHandler();
  // SQLite keeps the text of the creating statement, so a change in column order, type or quoting
  // shows up here.
  auto sql = h.db->QueryQuiet("SELECT sql FROM sqlite_master WHERE name = 'users'");
  ASSERT_TRUE(sql && sql->Values.size() == 1);
  EXPECT_EQ(sq::AsText(sql->Values[0][0]),
            "CREATE TABLE \"users\" (\"id\" integer primary key autoincrement,\"id_o_auth\" varchar(255),"
            "\"login\" varchar(255),\"display_name\" varchar(255),\"role\" varchar(255),\"is_admin\" bool,"
            "\"name\" varchar(255),\"surname\" varchar(255),\"password_hash\" varchar(255),"
            "\"password\" varchar(255))");
  // With no index, the database itself does not keep logins unique; that rests on the
  // WithUniqueLogin methods.
  auto idx = h.db->QueryQuiet("SELECT count(*) FROM sqlite_master WHERE type = 'index'");
  EXPECT_EQ(sq::AsInt(idx->Values[0][0]), 0);

  // The creating statement is logged; the catalogue lookups are not.
  const auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("[rows:0] CREATE TABLE \"users\""), std::string::npos) << entries[0];
  EXPECT_NE(entries[0].find("store.cpp:"), std::string::npos) << entries[0];

  // Opening again changes nothing and logs nothing.
  clearLog();
  NewDataHandler();
  EXPECT_TRUE(log().empty());
}

TEST_F(StoreTest, MissingColumnsAreAddedAndOldRowsReadEmpty) {
  {
    // This table lacks surname and has a column the store does not know. The enclosing block
    // closes the connection before the store opens the same file.
    auto db = rawDb(UsersDbPath);
    ASSERT_TRUE(db->Exec(
        "CREATE TABLE \"users\" (\"id\" integer primary key autoincrement,\"id_o_auth\" varchar(255),"
        "\"login\" varchar(255),\"display_name\" varchar(255),\"role\" varchar(255),\"is_admin\" bool,"
        "\"name\" varchar(255),\"password_hash\" varchar(255),\"password\" varchar(255),\"extra\" text)"));
    ASSERT_TRUE(db->Exec("INSERT INTO users (login, name, extra) VALUES ('old', 'Ann', 'x')"));
  }
  auto h = NewDataHandler();
  auto cols = h.db->QueryQuiet("SELECT name, type FROM pragma_table_info('users')");
  ASSERT_TRUE(cols);
  std::vector<std::string> names;
  for (auto& r : cols->Values) names.push_back(sq::AsText(r[0]) + " " + sq::AsText(r[1]));
  // The added surname comes last, because ALTER TABLE appends, and the unknown extra column
  // survives. Code that reads rows therefore cannot rely on the column order of a fresh table.
  // SQLite reports the standard types in upper case although the statement wrote them in lower
  // case.
  const std::vector<std::string> want = {"id INTEGER",
                                         "id_o_auth varchar(255)",
                                         "login varchar(255)",
                                         "display_name varchar(255)",
                                         "role varchar(255)",
                                         "is_admin bool",
                                         "name varchar(255)",
                                         "password_hash varchar(255)",
                                         "password varchar(255)",
                                         "extra TEXT",
                                         "surname varchar(255)"};
  EXPECT_EQ(names, want);
  const auto entries = log();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_NE(entries[0].find("ALTER TABLE \"users\" ADD COLUMN \"surname\" varchar(255)"), std::string::npos);

  auto users = h.getUsers();
  ASSERT_EQ(users.size(), 1u);
  // The inserted row has NULL in the columns it did not name, is_admin and the new surname
  // included. They must read as empty texts and false for this comparison to hold.
  User wantUser;
  wantUser.ID = 1;
  wantUser.Login = "old";
  wantUser.Name = "Ann";
  EXPECT_EQ(users[0], wantUser);
}

TEST_F(StoreTest, RemovedNumbersAreNeverGivenAgain) {
  auto h = NewDataHandler();
  ASSERT_TRUE(h.createUser(withLogin("a")));
  ASSERT_TRUE(h.createUser(withLogin("b")));
  auto users = h.getUsers();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[0].ID, 1);
  EXPECT_EQ(users[1].ID, 2);
  // Removing the highest number is the telling case: a plain integer primary key would hand 2 out
  // again, while autoincrement remembers it and goes on to 3.
  ASSERT_TRUE(h.removeUser(2));
  ASSERT_TRUE(h.createUser(withLogin("c")));
  users = h.getUsers();
  ASSERT_EQ(users.size(), 2u);
  EXPECT_EQ(users[1].ID, 3);
  EXPECT_EQ(users[1].Login, "c");
}

TEST_F(StoreTest, CreateStoresEveryMemberAndLeavesTheCallerAlone) {
  auto h = NewDataHandler();
  // The texts all differ, so two columns swapped on writing or reading would break the comparison
  // below.
  User u{0, "oa", "jd", "John D", "ADMIN", true, "John", "Doe", "hash", ""};
  const User copy = u;
  ASSERT_TRUE(h.createUser(u));
  // The new number is not written back into the caller's object; it has to be read from the store.
  EXPECT_EQ(u, copy);
  User want = u;
  want.ID = 1;
  EXPECT_EQ(h.getUser(1), want);

  // An empty user stores empty texts and false, not NULLs.
  ASSERT_TRUE(h.createUser(User{}));
  auto nulls = h.db->QueryQuiet("SELECT count(*) FROM users WHERE login IS NULL OR is_admin IS NULL");
  EXPECT_EQ(sq::AsInt(nulls->Values[0][0]), 0);
}

// A non-zero id is used as given, and a taken one makes the insert fail without touching the
// existing row.
TEST_F(StoreTest, ExplicitIDs) {
  auto h = NewDataHandler();
  User five = withLogin("five");
  five.ID = 5;
  ASSERT_TRUE(h.createUser(five));
  EXPECT_EQ(h.getUser(5).Login, "five");

  User clash = withLogin("other");
  clash.ID = 5;
  auto r = h.createUser(clash);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "UNIQUE constraint failed: users.id");
  EXPECT_EQ(h.getUser(5).Login, "five");
  EXPECT_EQ(h.getUsers().size(), 1u);

  // The counter follows the largest number used.
  ASSERT_TRUE(h.createUser(withLogin("next")));
  EXPECT_EQ(h.getUser(6).Login, "next");
}

// Saving without an id inserts, saving a known id updates that row in place, and saving an unknown
// id such as 9 inserts under that very number.
TEST_F(StoreTest, SaveUpdatesOrInserts) {
  auto h = NewDataHandler();
  ASSERT_TRUE(h.saveUser(withLogin("new")));
  EXPECT_EQ(h.getUser(1).Login, "new");

  User changed = h.getUser(1);
  changed.Role = "CLIENT";
  ASSERT_TRUE(h.saveUser(changed));
  EXPECT_EQ(h.getUser(1).Role, "CLIENT");
  EXPECT_EQ(h.getUsers().size(), 1u);

  User absent = withLogin("nine");
  absent.ID = 9;
  ASSERT_TRUE(h.saveUser(absent));
  EXPECT_EQ(h.getUser(9).Login, "nine");
}

TEST_F(StoreTest, ReadsReportNoFailure) {
  auto h = NewDataHandler();
  EXPECT_TRUE(h.getUsers().empty());
  // A missing user reads as a default User, just as it does after a failed query, so getUser alone
  // cannot tell the two apart.
  EXPECT_EQ(h.getUser(42), User{});
  // Removal, unlike reading, reports a missing row.
  for (std::int64_t id : {0, 42}) {
    auto r = h.removeUser(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), "id does not exist") << id;
  }
  ASSERT_TRUE(h.createUser(withLogin("a")));
  ASSERT_TRUE(h.removeUser(1));
  auto again = h.removeUser(1);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "id does not exist");

  // A broken table: reads give empty values, writes give SQLite's message.
  ASSERT_TRUE(h.db->Exec("DROP TABLE users"));
  EXPECT_TRUE(h.getUsers().empty());
  EXPECT_EQ(h.getUser(1), User{});
  auto w = h.createUser(withLogin("x"));
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error(), "no such table: users");
}

TEST_F(StoreTest, MatchUser) {
  auto h = NewDataHandler();
  const auto secret = GenerateFromPassword("secret").value();
  const auto other = GenerateFromPassword("other").value();
  ASSERT_TRUE(h.createUser(withLogin("ann", other)));
  // createUser does not check for duplicates, so two rows can share a login. MatchUser must then
  // try each of them: "secret" fails against row 1 and matches row 2, giving id 2.
  ASSERT_TRUE(h.createUser(withLogin("ann", secret)));
  ASSERT_TRUE(h.createUser(withLogin("oauth")));                // no local password
  ASSERT_TRUE(h.createUser(withLogin("plain", "plain-text")));  // not a bcrypt hash

  struct Case {
    std::string name, login, password;
    std::int64_t wantID;  // 0: "user not found"
  };
  // Logins and passwords are both case-sensitive. A row whose hash is empty or not bcrypt can
  // never match, even when the password sent equals the stored text. An unknown login and a wrong
  // password give the same message.
  const std::vector<Case> cases = {
      {"first of two logins", "ann", "other", 1},
      {"second of two logins", "ann", "secret", 2},
      {"wrong password", "ann", "nope", 0},
      {"password in other case", "ann", "SECRET", 0},
      {"login in other case", "Ann", "secret", 0},
      {"unknown login", "bob", "secret", 0},
      {"empty hash, empty password", "oauth", "", 0},
      {"empty hash, some password", "oauth", "x", 0},
      {"hash that is not bcrypt", "plain", "plain-text", 0},
  };
  for (const auto& c : cases) {
    User sent = withLogin(c.login);
    sent.Password = c.password;
    auto r = h.MatchUser(sent);
    if (c.wantID == 0) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), "user not found") << c.name;
    } else {
      ASSERT_TRUE(r) << c.name;
      EXPECT_EQ(r->ID, c.wantID) << c.name;
      // The returned user still carries its hash, so callers must take care where they pass it on.
      EXPECT_FALSE(r->PasswordHash.empty()) << c.name;
    }
  }
}

TEST_F(StoreTest, OpeningFailsWithoutTheDirectory) {
  // SQLite creates a missing file but not a missing directory, so opening fails here. TearDown
  // still restores the path saved in SetUp.
  UsersDbPath = (dir / "missing" / "users.db").string();
  try {
    NewDataHandler();
    FAIL() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "failed to connect database");
  }
}

TEST_F(StoreTest, UniqueLoginWritesAreSerialised) {
  // Many additions of one login at once: exactly one is stored.
  constexpr int writers = 8;
  std::atomic<int> stored = 0, refused = 0;
  std::vector<std::thread> threads;
  // Creates the table up front, so the threads compete over the login and not over the schema.
  NewDataHandler();
  for (int i = 0; i < writers; ++i) {
    threads.emplace_back([&] {
      // Each thread has its own handler, so the check and the insert must be serialised across
      // handlers, not just within one.
      auto h = NewDataHandler();
      auto r = h.createUserWithUniqueLogin(withLogin("same"));
      if (r) {
        ++stored;
      } else if (r.error() == "login already exists") {
        ++refused;
      } else {
        // Another error, such as a locked database, fails the test and is not counted as a
        // refusal.
        ADD_FAILURE() << r.error();
      }
    });
  }
  // The threads use locals by reference, so they must be joined before the counters are read or go
  // out of scope.
  for (auto& t : threads) t.join();
  EXPECT_EQ(stored, 1);
  EXPECT_EQ(refused, writers - 1);
  EXPECT_EQ(NewDataHandler().getUsers().size(), 1u);
}

TEST_F(StoreTest, UniqueLoginWrites) {
  auto h = NewDataHandler();
  auto a = h.createUserWithUniqueLogin(withLogin("a"));
  auto b = h.createUserWithUniqueLogin(withLogin("b"));
  ASSERT_TRUE(a && b);
  // On success the method returns the id of the new row.
  EXPECT_EQ(*a, 1);
  EXPECT_EQ(*b, 2);
  auto dup = h.createUserWithUniqueLogin(withLogin("a"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error(), "login already exists");
  // Logins that differ only in case count as different.
  EXPECT_TRUE(h.createUserWithUniqueLogin(withLogin("A")));

  User renamed = h.getUser(2);
  renamed.Login = "a";
  auto clash = h.updateUserWithUniqueLogin(renamed, true);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error(), "login already exists");
  // The refused update leaves the row as it was.
  EXPECT_EQ(h.getUser(2).Login, "b");

  // Keeping one's own login is no clash, even when another user shares it.
  ASSERT_TRUE(h.createUser(withLogin("b")));
  User same = h.getUser(2);
  same.Role = "CLIENT";
  ASSERT_TRUE(h.updateUserWithUniqueLogin(same, false));
  EXPECT_EQ(h.getUser(2).Role, "CLIENT");

  // Unlike saveUser, this update does not insert a row for an unknown id.
  User ghost = withLogin("ghost");
  ghost.ID = 99;
  auto missing = h.updateUserWithUniqueLogin(ghost, true);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "id does not exist");
  EXPECT_EQ(h.getUser(99), User{});
}

}  // namespace
}  // namespace tessera::auth
