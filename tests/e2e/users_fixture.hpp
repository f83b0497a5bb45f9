#pragma once

// A debug-mode server whose user store holds an administrator and a client,
// and helpers to sign in and call the guarded API over real TLS.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>

#include "e2e/support.hpp"
#include "support/postgres.hpp"

namespace tessera::e2e::users {

// bcrypt ($2a$, cost 10) of AdminPassword; the seeded users share it.
inline const std::string AdminPassword = "admin-pass";
inline const std::string AdminHash = "$2a$10$abcdefghijklmnopqrstuuUPHqxSCJDY9Pz1spI48NucJpoxdW09i";

struct Session {
  std::string cookie;  // "auth_token=..."
  std::string token;   // the sealed token alone
  std::string xsrf;
};

inline std::string jsonMember(const std::string& json, const std::string& name) {
  std::smatch m;
  if (std::regex_search(json, m, std::regex("\"" + name + "\":\"([^\"]*)\""))) return m[1].str();
  return {};
}

// Percent-encodes a value for a query string.
inline std::string queryEscape(const std::string& s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Runs SQL on a database file with the sqlite3 shell.
inline void runSql(const fs::path& db, const std::string& sql) {
  const fs::path file = db.parent_path() / "seed.sql";
  std::ofstream(file) << sql;
  const std::string cmd = "sqlite3 '" + db.string() + "' < '" + file.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  fs::remove(file);
}

// Where the server keeps its users: the SQLite file, or a PostgreSQL
// database of its own on the test's server.
enum class Store { Sqlite, Postgres };
inline std::string StoreName(const ::testing::TestParamInfo<Store>& info) {
  return info.param == Store::Sqlite ? "SQLite" : "PostgreSQL";
}
inline const auto BothStores = ::testing::Values(Store::Sqlite, Store::Postgres);

struct StoreDatabase {
  explicit StoreDatabase(Store s)
      : store(s), databaseUrl(s == Store::Postgres ? tessera::testing::SharedPostgres().NewDatabase() : "") {}
  Store store;
  std::string databaseUrl;  // empty for SQLite
};

// A debug-mode server over the given store.
struct StoreServer : StoreDatabase, DebugServer {
  StoreServer(Store s, Env env) : StoreDatabase(s), DebugServer(withUrl(std::move(env), databaseUrl)) {}

  // Runs SQL on the server's store.
  void Sql(const std::string& sql) const {
    if (store == Store::Postgres) {
      tessera::testing::SharedPostgres().Sql(databaseUrl, sql);
    } else {
      runSql(dir.Path() / "data" / "users.db", sql);
    }
  }

 private:
  static Env withUrl(Env env, const std::string& url) {
    if (!url.empty()) env["DATABASE_URL"] = url;
    return env;
  }
};

inline Response call(int port, std::string method, std::string path, const Session* s = nullptr,
                     std::optional<std::string> body = std::nullopt, Proto proto = Proto::Http1,
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  Request req;
  req.method = std::move(method);
  req.path = std::move(path);
  req.body = std::move(body);
  req.proto = proto;
  req.headers = std::move(headers);
  if (s != nullptr) {
    req.headers.emplace_back("Cookie", s->cookie);
    req.headers.emplace_back("XSRF-TOKEN", s->xsrf);
  }
  return Do(port, req);
}

inline Session signIn(int port, const std::string& login, const std::string& password) {
  auto r = call(port, "POST", "/Login", nullptr,
                R"({"login":")" + login + R"(","password":")" + password + R"("})");
  EXPECT_EQ(r.status, 200) << r.body;
  Session s;
  s.token = CookieValue(SetCookie(r, "auth_token"));
  s.cookie = "auth_token=" + s.token;
  auto who = call(port, "GET", "/api/common/WhoAmI", &s);
  EXPECT_EQ(who.status, 200) << who.body;
  s.xsrf = jsonMember(who.body, "xsrftoken");
  return s;
}

// The administrator "admin" (id 1) and the client "client" (id 2), both with AdminPassword.
inline void seedUsers(const fs::path& db) {
  runSql(db,
         "INSERT INTO users (id, id_o_auth, login, display_name, role, is_admin, name, surname, password_hash, "
         "password) VALUES (1, '', 'admin', 'The Admin', 'ADMIN', 0, 'Ann', 'Smith', '" +
             AdminHash + "', ''), (2, '', 'client', '', 'CLIENT', 0, '', '', '" + AdminHash + "', '');");
}

inline std::unique_ptr<StoreServer> startSeededServer(std::map<std::string, std::string> env = {},
                                                      Store store = Store::Sqlite) {
  env.emplace("HOSTNAME", "localhost");
  // These suites check the answers to many wrong passwords from one address;
  // the throttle that would stop them has its own tests (hostile_test.cpp).
  env.emplace("LOGIN_MAX_FAILURES", "100000");
  auto server = std::make_unique<StoreServer>(store, env);
  // The first request that opens the store creates the file and the table.
  auto r = call(server->port, "POST", "/Login", nullptr, R"({"login":"nobody","password":"x"})");
  EXPECT_EQ(r.status, 403) << r.body;
  // Over PostgreSQL no file is made.
  EXPECT_EQ(fs::exists(server->dir.Path() / "data" / "users.db"), store == Store::Sqlite);
  server->Sql(
      "INSERT INTO users (id, id_o_auth, login, display_name, role, is_admin, name, surname, password_hash, "
      "password) VALUES (1, '', 'admin', 'The Admin', 'ADMIN', false, 'Ann', 'Smith', '" +
      AdminHash + "', ''), (2, '', 'client', '', 'CLIENT', false, '', '', '" + AdminHash + "', '');");
  return server;
}

}  // namespace tessera::e2e::users
