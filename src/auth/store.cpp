/*
 * Keeps user accounts in the SQLite table "users". NewDataHandler opens the file, brings the table
 * up to date and hands the connection to a DataHandler, whose methods here all work through db.
 * Reads select whole rows and pass them to toUsers, which finds members by column name; writes
 * bind the list from memberValues by position, so its order and that of the SQL texts must agree.
 * Checks that a write depends on run in the same transaction as the write, apart from the first
 * lookup in removeUser.
 */
#include "auth/store.hpp"

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "auth/bcrypt.hpp"
#include "platform/sqlite/sqlite.hpp"

namespace tessera::auth {

namespace sq = platform::sqlite;

// Read on each NewDataHandler call, so a new path takes effect with the next handler.
std::string UsersDbPath = "./data/users.db";

namespace {

// One column as migrate needs it: the name to look for and the SQL type to create it with. Both go
// into the statements as they are, so they must stay constants.
struct Column {
  const char* name;
  const char* type;
};

// The columns of "users", in the order of the members of User.
constexpr Column columns[] = {
    {"id", "integer primary key autoincrement"},
    {"id_o_auth", "varchar(255)"},
    {"login", "varchar(255)"},
    {"display_name", "varchar(255)"},
    {"role", "varchar(255)"},
    {"is_admin", "bool"},
    {"name", "varchar(255)"},
    {"surname", "varchar(255)"},
    {"password_hash", "varchar(255)"},
    {"password", "varchar(255)"},
};

// Builds the statement from columns, so a new table and an upgraded one get the same definitions.
// It begins: CREATE TABLE "users" ("id" integer primary key autoincrement,"id_o_auth"
// varchar(255), and so on.
std::string createTableStatement() {
  std::string sql = "CREATE TABLE \"users\" (";
  bool first = true;
  for (const auto& c : columns) {
    if (!first) sql += ",";
    first = false;
    sql += "\"";
    sql += c.name;
    sql += "\" ";
    sql += c.type;
  }
  sql += ")";
  return sql;
}

// Creates the table, or adds the columns it lacks; nothing else is changed.
// Failures are left for the statements that follow to report.
void migrate(sq::Database& db) {
  // The catalogue tells a new file from an existing one: a count of 0 means the whole table is
  // created and no column needs a look.
  auto tables = db.QueryQuiet("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                              {std::string("users")});
  if (!tables || tables->Values.empty()) return;
  if (sq::AsInt(tables->Values[0][0]) == 0) {
    (void)db.Exec(createTableStatement());
    return;
  }
  auto info = db.QueryQuiet("SELECT name FROM pragma_table_info(?)", {std::string("users")});
  if (!info) return;
  // Columns are compared by name alone; one that is present with another type stays as it is. A
  // table that lacks only "surname" gets a single ALTER TABLE.
  for (const auto& c : columns) {
    bool present = false;
    for (const auto& row : info->Values) {
      if (sq::AsText(row[0]) == c.name) present = true;
    }
    if (!present) {
      (void)db.Exec(std::string("ALTER TABLE \"users\" ADD COLUMN \"") + c.name + "\" " + c.type);
    }
  }
}

// Turns every row into a User by column name; columns User lacks are
// ignored, NULLs and missing columns read empty.
std::vector<User> toUsers(const sq::Rows& rows) {
  // Positions are looked up once for the whole result. A negative one marks a column the result
  // does not have, and must be tested before it is used as an index.
  const int id = rows.Column("id"), idOAuth = rows.Column("id_o_auth"), login = rows.Column("login"),
            displayName = rows.Column("display_name"), role = rows.Column("role"),
            isAdmin = rows.Column("is_admin"), name = rows.Column("name"), surname = rows.Column("surname"),
            hash = rows.Column("password_hash"), password = rows.Column("password");
  std::vector<User> users;
  users.reserve(rows.Values.size());
  for (const auto& row : rows.Values) {
    // For text columns a missing position becomes an empty string here; ID and IsAdmin make the
    // same test themselves and fall back to 0 and false.
    auto text = [&](int i) { return i < 0 ? std::string() : sq::AsText(row[static_cast<std::size_t>(i)]); };
    User u;
    u.ID = id < 0 ? 0 : sq::AsInt(row[static_cast<std::size_t>(id)]);
    u.IDOAuth = text(idOAuth);
    u.Login = text(login);
    u.DisplayName = text(displayName);
    u.Role = text(role);
    u.IsAdmin = isAdmin >= 0 && sq::AsBool(row[static_cast<std::size_t>(isAdmin)]);
    u.Name = text(name);
    u.Surname = text(surname);
    u.PasswordHash = text(hash);
    u.Password = text(password);
    users.push_back(std::move(u));
  }
  return users;
}

// The values of every column but "id", in column order; with the id first
// when asked.
std::vector<sq::Value> memberValues(const User& u, bool withId = false) {
  std::vector<sq::Value> values;
  // Nine members and one id: room for insert's leading id as well as the one update appends.
  values.reserve(10);
  if (withId) values.emplace_back(u.ID);
  // Elements of an initializer_list are const, so each is copied into v and only then moved on.
  // This order is the one the placeholders in insert and update count on; a new member has to be
  // added in all of these places.
  for (sq::Value v : std::initializer_list<sq::Value>{u.IDOAuth, u.Login, u.DisplayName, u.Role, u.IsAdmin,
                                                      u.Name, u.Surname, u.PasswordHash, u.Password}) {
    values.push_back(std::move(v));
  }
  return values;
}

// ID 0 stands for "no number yet": the id column is then left out and SQLite assigns one. Any
// other ID is written as given, which lets saveUser store a user under a chosen number.
std::expected<void, std::string> insert(sq::Database& db, const User& u) {
  // The flag must match the branch below, since the first statement has ten placeholders and the
  // second has nine.
  auto values = memberValues(u, u.ID != 0);
  std::expected<std::int64_t, std::string> r;
  if (u.ID != 0) {
    r = db.Exec(
        "INSERT INTO \"users\" "
        "(\"id\",\"id_o_auth\",\"login\",\"display_name\",\"role\",\"is_admin\",\"name\","
        "\"surname\",\"password_hash\",\"password\") VALUES (?,?,?,?,?,?,?,?,?,?)",
        values);
  } else {
    r = db.Exec(
        "INSERT INTO \"users\" (\"id_o_auth\",\"login\",\"display_name\",\"role\",\"is_admin\",\"name\","
        "\"surname\",\"password_hash\",\"password\") VALUES (?,?,?,?,?,?,?,?,?)",
        values);
  }
  if (!r) return std::unexpected(r.error());
  return {};
}

// Rewrites every column but the id. Callers take the result as the number of rows changed, and 0
// as a sign that no such row may exist.
std::expected<std::int64_t, std::string> update(sq::Database& db, const User& u) {
  auto values = memberValues(u);
  // The id goes last because the WHERE clause holds the tenth placeholder.
  values.emplace_back(u.ID);
  return db.Exec(
      "UPDATE \"users\" SET "
      "\"id_o_auth\"=?,\"login\"=?,\"display_name\"=?,\"role\"=?,\"is_admin\"=?,\"name\"=?,"
      "\"surname\"=?,\"password_hash\"=?,\"password\"=? WHERE \"id\" = ?",
      values);
}

// Keeps "no such row" (false) apart from a failed query (the error), which saveUser needs before
// it decides to insert.
std::expected<bool, std::string> idExists(sq::Database& db, std::int64_t id) {
  auto rows = db.Query("SELECT \"id\" FROM \"users\" WHERE \"id\" = ? LIMIT 1", {id});
  if (!rows) return std::unexpected(rows.error());
  return !rows->Values.empty();
}

// True when a user other than exceptID has login; run inside the write
// transaction so that a concurrent writer cannot slip the same login in.
std::expected<bool, std::string> loginTaken(sq::Database& db, const std::string& login,
                                            std::int64_t exceptID) {
  // Leaving out exceptID keeps a user's own row from counting as a clash. New users pass 0, a
  // number insert never writes explicitly.
  auto rows =
      db.Query("SELECT \"id\" FROM \"users\" WHERE \"login\" = ? AND \"id\" <> ? LIMIT 1", {login, exceptID});
  if (!rows) return std::unexpected(rows.error());
  return !rows->Values.empty();
}

}  // namespace

// Every call runs migrate before the handler exists, so the methods can expect the columns to have
// been dealt with. Failing to open throws; failing to migrate does not.
DataHandler NewDataHandler() {
  auto db = sq::Database::Open(UsersDbPath, {std::chrono::milliseconds(5000)});
  if (!db) throw std::runtime_error("failed to connect database");
  (*db)->SetLogging(true);
  migrate(**db);
  return DataHandler(std::shared_ptr<sq::Database>(std::move(*db)));
}

// Stores the user without asking whether the login is in use; createUserWithUniqueLogin is the
// variant that asks.
std::expected<void, std::string> DataHandler::createUser(const User& user) {
  return db->Transaction([&] { return insert(*db, user); });
}

// Updates the row, or inserts it when there is none. With ID 7 and no row 7, update changes 0
// rows, idExists says false, and insert stores the user as number 7.
std::expected<void, std::string> DataHandler::saveUser(const User& user) {
  if (user.ID == 0) return createUser(user);
  return db->Transaction([&]() -> std::expected<void, std::string> {
    auto changed = update(*db, user);
    if (!changed) return std::unexpected(changed.error());
    if (*changed > 0) return {};
    auto exists = idExists(*db, user.ID);
    if (!exists) return std::unexpected(exists.error());
    // The row is there although no change was counted; inserting now would collide with its
    // primary key.
    if (*exists) return {};
    return insert(*db, user);
  });
}

// A failed query and an empty table both give an empty list.
std::vector<User> DataHandler::getUsers() {
  auto rows = db->Query("SELECT * FROM \"users\" ORDER BY \"id\" ASC");
  if (!rows) return {};
  return toUsers(*rows);
}

// An unknown number and a failed query both give a default User, so callers test for ID 0, as
// UpdateUser does.
User DataHandler::getUser(std::int64_t id) {
  auto rows = db->Query("SELECT * FROM \"users\" WHERE \"id\" = ? LIMIT 1", {id});
  if (!rows) return {};
  auto users = toUsers(*rows);
  return users.empty() ? User{} : users.front();
}

std::expected<void, std::string> DataHandler::removeUser(std::int64_t id) {
  // An unknown number ends here without opening a transaction. A failed lookup is reported with
  // the same text.
  auto exists = idExists(*db, id);
  if (!exists || !*exists) return std::unexpected("id does not exist");
  return db->Transaction([&]() -> std::expected<void, std::string> {
    auto r = db->Exec("DELETE FROM \"users\" WHERE \"id\" = ?", {id});
    if (!r) return std::unexpected(r.error());
    // Someone else removed it since the lookup.
    if (*r == 0) return std::unexpected("id does not exist");
    return {};
  });
}

// Finds the user whose login and password both fit. The table does not force logins to be unique,
// so rows sharing one are tried in id order and the first whose hash accepts the password wins.
// sentUser.Password is the plain text.
std::expected<User, std::string> DataHandler::MatchUser(const User& sentUser) {
  // Same result as scanning every user in id order: logins compare byte for
  // byte under SQLite's default collation.
  auto rows = db->Query("SELECT * FROM \"users\" WHERE \"login\" = ? ORDER BY \"id\" ASC", {sentUser.Login});
  bool compared = false;
  if (rows) {
    for (auto& user : toUsers(*rows)) {
      // A row without a bcrypt hash can never match, and since it costs no comparison it must
      // leave compared false.
      if (user.Login != sentUser.Login || !IsBcryptHash(user.PasswordHash)) continue;
      compared = true;
      if (CompareHashAndPassword(user.PasswordHash, sentUser.Password)) return user;
    }
  }
  // An unknown login (or one without a password) costs one comparison too, so
  // the answer's timing does not tell which logins exist.
  if (!compared) (void)CompareHashAndPassword(DummyHash(), sentUser.Password);
  return std::unexpected("user not found");
}

// With rows 1 to 3 left and a counter of 5, the answer is 6, not 4. Nothing is reserved: until a
// row is inserted, a second call gives the same number.
std::expected<std::int64_t, std::string> DataHandler::nextUserID() {
  // sqlite_sequence keeps the AUTOINCREMENT high-water mark; it exists once a
  // table with AUTOINCREMENT was created, and has a row for "users" from its
  // first insert on. The largest present number covers a table made without it.
  auto catalogue = db->QueryQuiet("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = ?",
                                  {std::string("sqlite_sequence")});
  if (!catalogue) return std::unexpected(catalogue.error());
  const bool sequence = !catalogue->Values.empty() && sq::AsInt(catalogue->Values[0][0]) > 0;
  // Naming sqlite_sequence in a query fails while that table does not exist, hence two texts.
  // SQLite's two-argument max gives NULL if either side is NULL, so each side needs its own
  // coalesce.
  auto rows =
      db->Query(sequence ? "SELECT max(coalesce((SELECT max(\"id\") FROM \"users\"), 0), "
                           "coalesce((SELECT \"seq\" FROM \"sqlite_sequence\" WHERE \"name\" = ?), 0))"
                         : "SELECT coalesce(max(\"id\"), 0) FROM \"users\"",
                sequence ? std::vector<sq::Value>{std::string("users")} : std::vector<sq::Value>{});
  if (!rows) return std::unexpected(rows.error());
  const std::int64_t largest = rows->Values.empty() ? 0 : sq::AsInt(rows->Values[0][0]);
  // Adding one to the largest 64-bit value would overflow.
  if (largest == std::numeric_limits<std::int64_t>::max()) return std::unexpected("no user number left");
  // If only negative numbers are present, counting still starts at 1.
  return std::max<std::int64_t>(largest, 0) + 1;
}

std::expected<std::int64_t, std::string> DataHandler::createUserWithUniqueLogin(const User& user) {
  // Declared outside the lambda because the transaction's result carries no value, only success or
  // an error.
  std::int64_t id = 0;
  auto r = db->Transaction([&]() -> std::expected<void, std::string> {
    auto taken = loginTaken(*db, user.Login, 0);
    if (!taken) return std::unexpected(taken.error());
    if (*taken) return std::unexpected("login already exists");
    if (auto ins = insert(*db, user); !ins) return ins;
    // Read before the transaction ends, while this insert is still the latest on the connection.
    id = db->LastInsertRowID();
    return {};
  });
  if (!r) return std::unexpected(r.error());
  return id;
}

std::expected<void, std::string> DataHandler::updateUserWithUniqueLogin(const User& user, bool loginChanged) {
  return db->Transaction([&]() -> std::expected<void, std::string> {
    // The caller decides whether the login changed. With false, a user whose login is already
    // shared with another row can still be edited.
    if (loginChanged) {
      auto taken = loginTaken(*db, user.Login, user.ID);
      if (!taken) return std::unexpected(taken.error());
      if (*taken) return std::unexpected("login already exists");
    }
    auto changed = update(*db, user);
    if (!changed) return std::unexpected(changed.error());
    // Unlike saveUser, a missing row is an error here, so a user deleted in the meantime is not
    // brought back.
    if (*changed == 0) return std::unexpected("id does not exist");
    return {};
  });
}

}  // namespace tessera::auth
