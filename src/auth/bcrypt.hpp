#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tessera::auth {

// Cost of the hashes the server writes.
inline constexpr int BcryptDefaultCost = 10;
// bcrypt reads no further than this; longer passwords are refused so that two
// passwords sharing a prefix cannot both match one hash.
inline constexpr std::size_t BcryptMaxPasswordBytes = 72;

// A "$2a$" hash of password with 16 fresh random salt bytes.
std::expected<std::string, std::string> GenerateFromPassword(std::string_view password,
                                                             int cost = BcryptDefaultCost);

// True when hash is a bcrypt hash and password is the one it was made from.
// Version, cost and salt come from the hash; anything that is not a bcrypt
// hash (the empty text included) never matches.
bool CompareHashAndPassword(std::string_view hash, std::string_view password);

// A hash of the default cost that no password is known for, made once per
// process: comparing against it costs what a real comparison costs.
const std::string& DummyHash();

// The 60-character "$2a$"/"$2b$"/"$2y$" form.
bool IsBcryptHash(std::string_view hash);

}  // namespace tessera::auth
