/*
 * Passes requests for /users/ straight to ProcessUsers, with no server between, and reads the
 * replies from a recorder. The rows behind them live in the store that StoreFixture provides, so a
 * test can also look at the stored user and the statement log.
 */
#include <gtest/gtest.h>

#include "auth/store_fixture.hpp"
#include "platform/http/recorder.hpp"

namespace tessera::auth {
namespace {

namespace http = platform::http;
using UsersApiTest = testing::StoreFixture;

http::ResponseRecorder process(std::string method, std::string target, std::string body = {}) {
  auto r = http::NewRequest(std::move(method), target, std::move(body));
  http::ResponseRecorder w;
  ProcessUsers(w, r);
  return w;
}

TEST_F(UsersApiTest, EmptyStoreListsAnEmptyArray) {
  auto w = process("GET", "/users/");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, "[]\n");
  EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
}

TEST_F(UsersApiTest, AddReadsTheStoredRowBack) {
  // The body also sends a password_hash. The stored hash must still be a bcrypt one, so the
  // client's "x" is not taken over.
  auto w = process("POST", "/users/", R"({"login":"a","password":"pw","role":"CLIENT","password_hash":"x"})");
  ASSERT_EQ(w.Code, 200) << w.Body;
  EXPECT_EQ(w.Body, "{\"id\":1,\"idOAuth\":\"\",\"login\":\"a\",\"role\":\"CLIENT\"}\n");
  auto stored = NewDataHandler().getUser(1);
  EXPECT_TRUE(stored.PasswordHash.starts_with("$2a$10$")) << stored.PasswordHash;
  EXPECT_EQ(stored.Password, "");
  // The statement log shows the hash, never the clear password.
  for (const auto& e : log()) EXPECT_EQ(e.find("'pw'"), std::string::npos) << e;
}

TEST_F(UsersApiTest, AnUnopenableStoreAbandonsEveryMethod) {
  // The parent directory is missing, so opening the database fails and the exception leaves
  // ProcessUsers.
  UsersDbPath = (dir / "missing" / "users.db").string();
  for (const std::string method : {"GET", "PATCH"}) {
    EXPECT_THROW(process(method, "/users/"), std::runtime_error) << method;
  }
}

}  // namespace
}  // namespace tessera::auth
