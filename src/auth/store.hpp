#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "auth/user.hpp"
#include "platform/http/response.hpp"

namespace tessera::platform::sqlite {
class Database;
}
namespace tessera::platform::pg {
class Pool;
}

namespace tessera::auth {

struct UserOAuth2;

// The user store over "./data/users.db", opened per request and closed with
// it, or over PostgreSQL when UseDatabase was called. Opening failures and,
// on PostgreSQL, an unreachable or lost server throw, which abandons the
// request.
class DataHandler {
 public:
  explicit DataHandler(std::shared_ptr<platform::sqlite::Database> db) : db(std::move(db)) {}
  explicit DataHandler(std::shared_ptr<platform::pg::Pool> pool) : pg(std::move(pool)) {}

  std::expected<void, std::string> createUser(const User& user);
  std::expected<void, std::string> saveUser(const User& user);
  std::vector<User> getUsers();
  User getUser(std::int64_t id);
  std::expected<void, std::string> removeUser(std::int64_t id);
  std::expected<User, std::string> MatchUser(const User& sentUser);

  // The administration API's writes: the login check and the write share one
  // transaction, so two requests cannot store the same login side by side.
  // createUserWithUniqueLogin gives the number of the new row;
  // updateUserWithUniqueLogin only rewrites an existing row ("id does not
  // exist" otherwise) and checks the login only when it changes.
  std::expected<std::int64_t, std::string> createUserWithUniqueLogin(const User& user);
  std::expected<void, std::string> updateUserWithUniqueLogin(const User& user, bool loginChanged);

  // One more than the largest user number this store has ever used: numbers
  // of deleted users count too (SQLite's AUTOINCREMENT counter), so none is
  // handed out twice. 1 for a store that never held a user. The error is the
  // store's text.
  std::expected<std::int64_t, std::string> nextUserID();

  // Users administration handlers.
  void SendUsers(platform::http::ResponseWriter& w, platform::http::Request& r);
  void AddUser(platform::http::ResponseWriter& w, platform::http::Request& r);
  void UpdateUser(platform::http::ResponseWriter& w, platform::http::Request& r);
  void DeleteUser(platform::http::ResponseWriter& w, platform::http::Request& r);

  // OAuth2 sign-in: find the user of a user-info answer, or create it.
  std::expected<User, std::string> getUserInMemory(const UserOAuth2& userOAuth2);
  std::expected<User, std::string> addUserInMemory(const UserOAuth2& userOAuth2);

  std::shared_ptr<platform::sqlite::Database> db;  // SQLite, else null
  std::shared_ptr<platform::pg::Pool> pg;          // PostgreSQL, else null
};

// Keeps the user store in PostgreSQL from now on: runs the schema step
// (creating the table, adding missing columns) through pool. Start-up only;
// a null pool goes back to SQLite (tests).
std::expected<void, std::string> UseDatabase(std::shared_ptr<platform::pg::Pool> pool);

// Throws std::runtime_error("failed to connect database") when the store
// cannot be opened.
DataHandler NewDataHandler();

// StoreUnavailable says why the user store cannot serve now, empty when it
// can: the SQLite file opens, or PostgreSQL answers a query within deadline.
// Blocks, so it belongs on the worker lane.
std::string StoreUnavailable(std::chrono::milliseconds deadline);

// Path of the store; replaceable for tests.
extern std::string UsersDbPath;

void ProcessUsers(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace tessera::auth
