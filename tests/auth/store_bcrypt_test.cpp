/*
 * Pins down which passwords can be hashed, which stored texts count as bcrypt hashes, and how the
 * two are compared. Expected refusals come back as error values or false, never as exceptions.
 */
#include <gtest/gtest.h>

#include "auth/bcrypt.hpp"

namespace tessera::auth {
namespace {

// The 60 characters are the 7-character prefix, 22 of salt and 31 of digest. Two hashes of "pw"
// differ by their salt, yet both verify because each carries its own.
TEST(BcryptTest, HashesAre2aCost10AndSalted) {
  auto a = GenerateFromPassword("pw");
  auto b = GenerateFromPassword("pw");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->substr(0, 7), "$2a$10$");
  EXPECT_EQ(a->size(), 60u);
  EXPECT_NE(*a, *b);
  EXPECT_TRUE(CompareHashAndPassword(*a, "pw"));
  EXPECT_TRUE(CompareHashAndPassword(*b, "pw"));
  EXPECT_FALSE(CompareHashAndPassword(*a, "pw "));
  EXPECT_FALSE(CompareHashAndPassword(*a, ""));
}

// Cost 4 is the lowest bcrypt allows and keeps the test quick.
TEST(BcryptTest, PasswordLengthBound) {
  const std::string max(72, 'x');
  auto ok = GenerateFromPassword(max, 4);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_TRUE(CompareHashAndPassword(*ok, max));
  auto tooLong = GenerateFromPassword(max + "y", 4);
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error(), "password is longer than 72 bytes");
  // bcrypt itself would accept any extension of a 72-byte password.
  EXPECT_FALSE(CompareHashAndPassword(*ok, max + "y"));

  // A NUL would cut the password short for crypt(3).
  auto nul = GenerateFromPassword(std::string("a\0b", 3), 4);
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error(), "password contains a NUL byte");
  auto plainA = GenerateFromPassword("a", 4).value();
  EXPECT_FALSE(CompareHashAndPassword(plainA, std::string("a\0b", 3)));
}

TEST(BcryptTest, OnlyBcryptHashesCount) {
  const std::string good = GenerateFromPassword("x", 4).value();
  struct Case {
    std::string name, hash;
    bool want;
  };
  // substr(4) cuts off "$2a$" and substr(7) the cost as well, so each variant differs from a good
  // hash in one respect. Costs 03 and 32 lie just outside the range 4 to 31.
  const std::vector<Case> cases = {
      {"fresh hash", good, true},
      {"2b", "$2b$" + good.substr(4), true},
      {"2y", "$2y$" + good.substr(4), true},
      {"empty", "", false},
      {"2x", "$2x$" + good.substr(4), false},
      {"short", good.substr(0, 59), false},
      {"long", good + "a", false},
      {"cost 03", "$2a$03$" + good.substr(7), false},
      {"cost 32", "$2a$32$" + good.substr(7), false},
      {"bad char", good.substr(0, 59) + "!", false},
      {"sha512 crypt", "$6$saltsalt$" + std::string(48, 'a'), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsBcryptHash(c.hash), c.want) << c.name;
  // An empty stored hash matches nothing, not even an empty password.
  EXPECT_FALSE(CompareHashAndPassword("", ""));
}

}  // namespace
}  // namespace tessera::auth
