/*
 * Checks the sealed token format from the inside: how a payload becomes a token, how each layer is
 * undone and which error each broken layer gives. A payload is marshalled to JSON, put as base64
 * into an envelope with its expiry, compressed as raw DEFLATE, encrypted and written as base64;
 * opening runs the same steps backwards. The zlib helpers below let a test build or take apart the
 * compressed layer without the token code. The fixture replaces the global clock tokens::now, so
 * expiry is tested by moving a variable instead of waiting.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <sstream>

#include "platform/text/base64.hpp"
#include "tokens/tokens.hpp"

namespace json = tessera::platform::json;
namespace text = tessera::platform::text;
namespace tokens = tessera::tokens;
using namespace std::chrono;

namespace {

// The shape of a signed-in user's token payload.
struct Identity {
  std::int64_t ID = 0;
  std::string IDOAuth;
  std::string Login;
  std::string Role;
  bool IsAdmin = false;
  std::string Name;
  std::string XSRFToken;
  static constexpr auto JsonFields() {
    using namespace json;
    return Fields(Field("id", &Identity::ID, OmitEmpty), Field("idOAuth", &Identity::IDOAuth),
                  Field("login", &Identity::Login), Field("role", &Identity::Role),
                  Field("isAdmin", &Identity::IsAdmin, OmitEmpty), Field("name", &Identity::Name, OmitEmpty),
                  Field("xsrftoken", &Identity::XSRFToken));
  }
  // Lets a test compare all members at once after a round trip, so a member added to the struct is
  // compared too.
  bool operator==(const Identity&) const = default;
};

// 32 bytes select AES-256; the tests on keys cover 16 and 24 bytes as well.
const std::string key256(32, 'k');
// Opened payloads are compared with this value, and the object payloads in the fixture file must
// hold the same members. Changing it here alone makes ForeignTokensOpen fail.
const Identity alice{3, "", "alice", "ADMIN", true, "Alice", "x-s-r-f"};
const system_clock::time_point fixedNow = system_clock::time_point(seconds(1700000000));

// Undoes the compression layer in a single inflate call. The negative window size means raw
// DEFLATE, with no zlib header or checksum. Output is limited to 4096 bytes: a longer result does
// not reach Z_STREAM_END and comes back as an empty string, just like damaged input.
std::string rawInflate(std::string_view in) {
  z_stream zs{};
  inflateInit2(&zs, -15);
  std::string out(4096, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = inflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  inflateEnd(&zs);
  return rc == Z_STREAM_END ? out : std::string();
}

// Compresses in a single call, which works because deflateBound gives a buffer large enough for
// the whole result. Level, window and memory settings all shape the output bytes, and Stages
// compares those bytes exactly, so they must match what the token code uses.
std::string rawDeflate(std::string_view in) {
  z_stream zs{};
  deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, in.size()), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(out.size() - zs.avail_out);
  deflateEnd(&zs);
  return out;
}

// Seals an arbitrary compressed envelope, as a foreign producer could.
std::string sealRaw(std::string_view csToken, const std::string& key) {
  // The result of Encrypt is dereferenced unchecked, so the key must be 16, 24 or 32 bytes long.
  return text::Base64Encode(*tokens::Encrypt(csToken, key));
}

// Puts a settable clock behind tokens::now for the length of one test. The installed function
// captures this, so TearDown must put the saved one back before the fixture is destroyed;
// otherwise later callers would read a dead object.
class SealedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = tokens::now;
    tokens::now = [this] { return clock_; };
  }
  void TearDown() override { tokens::now = saved_; }
  system_clock::time_point clock_ = fixedNow;
  tokens::manager m_{key256, false};
  std::function<system_clock::time_point()> saved_;
};

TEST_F(SealedTest, SealAndOpen) {
  auto a = m_.CreateToken(alice, fixedNow + hours(24));
  auto b = m_.CreateToken(alice, fixedNow + hours(24));
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b) << "every sealing draws a fresh nonce";
  for (const auto& t : {*a, *b}) {
    Identity got;
    ASSERT_TRUE(m_.unstoreData(t, got));
    EXPECT_EQ(got, alice);
  }
  EXPECT_EQ(a->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
            std::string::npos);

  // Text payloads, such as an OAuth2 state, seal the same way.
  auto s = m_.CreateToken(std::string("state<&>"), fixedNow + seconds(30));
  std::string state;
  ASSERT_TRUE(m_.unstoreData(*s, state));
  EXPECT_EQ(state, "state<&>");
}

// Peels a token one layer at a time and checks what each layer holds. The expected expiry is
// 1700000000 + 3600 = 1700003600.
TEST_F(SealedTest, Stages) {
  auto t = m_.CreateToken(alice, fixedNow + hours(1));
  ASSERT_TRUE(t);
  auto ecs = text::Base64Decode(*t);
  ASSERT_TRUE(ecs);
  auto cs = tokens::Decrypt(*ecs, key256);
  ASSERT_TRUE(cs);
  // 12 bytes of nonce plus 16 bytes of tag make the 28; the ciphertext is as long as its
  // plaintext.
  EXPECT_EQ(ecs->size(), cs->size() + 28) << "nonce and tag around the ciphertext";
  const std::string sToken = rawInflate(*cs);
  EXPECT_EQ(sToken,
            R"({"ExpiresAt":1700003600,"Data":")" + text::Base64Encode(json::Marshal(alice)) + R"("})")
      << "compact envelope, no iat";
  EXPECT_EQ(*cs, rawDeflate(sToken)) << "level 9 raw DEFLATE";
}

TEST_F(SealedTest, EncryptDecrypt) {
  for (std::size_t n : {16u, 24u, 32u}) {
    const std::string key(n, 'x');
    // The sealed sizes for these are 28, 29 and 1028 bytes, so even an empty text carries a nonce
    // and a tag.
    for (std::string plain : {std::string(), std::string("a"), std::string(1000, 'z')}) {
      auto e = tokens::Encrypt(plain, key);
      ASSERT_TRUE(e) << n;
      EXPECT_EQ(e->size(), plain.size() + 28) << n;
      auto d = tokens::Decrypt(*e, key);
      ASSERT_TRUE(d) << n;
      EXPECT_EQ(*d, plain);
      EXPECT_FALSE(tokens::Decrypt(*e, std::string(n, 'y'))) << "wrong key, size " << n;
    }
  }
  // Mostly the neighbours of valid sizes, such as 15 and 17 around 16, plus none at all and a
  // doubled 32.
  for (std::size_t n : {0u, 1u, 15u, 17u, 31u, 33u, 64u}) {
    auto e = tokens::Encrypt("data", std::string(n, 'x'));
    ASSERT_FALSE(e) << n;
    EXPECT_NE(e.error().find("invalid token key size " + std::to_string(n)), std::string::npos) << e.error();
    EXPECT_FALSE(tokens::Decrypt(std::string(40, 'a'), std::string(n, 'x'))) << n;
  }
  // These two inputs are one byte short of the 12-byte nonce and of the 28 bytes for nonce and
  // tag.
  EXPECT_FALSE(tokens::Decrypt(std::string(11, 'a'), key256)) << "shorter than a nonce";
  EXPECT_FALSE(tokens::Decrypt(std::string(27, 'a'), key256)) << "shorter than nonce and tag";
}

TEST_F(SealedTest, OpeningErrors) {
  const std::string good = *m_.CreateToken(alice, fixedNow + hours(1));
  const std::string ecs = *text::Base64Decode(good);
  const std::string cs = *tokens::Decrypt(ecs, key256);
  const std::string sToken = rawInflate(cs);

  struct Case {
    std::string name;
    std::string token;
    std::string want;
  };
  // The rows follow the order of opening: base64, decryption, decompression, envelope, expiry,
  // payload. Each is valid up to the layer it breaks, so the message tells which step refused it.
  // An empty token is valid base64 for no bytes and therefore fails only at decryption. A missing
  // expiry is reported as expired, while missing Data is an unmarshalling error.
  std::vector<Case> cases = {
      {"empty", "", "failed to decrypt token"},
      {"outside the alphabet", good.substr(0, good.size() - 4) + "-_-_", "failed to unbase64 token"},
      {"URL alphabet", "ab-_", "failed to unbase64 token"},
      {"length not a multiple of four", good.substr(1), "failed to unbase64 token"},
      {"missing padding", "AAAAAAAAAAAAAAAAAAA", "failed to unbase64 token"},
      {"space", "AAAA AAA", "failed to unbase64 token"},
      {"fewer than 12 bytes", text::Base64Encode(std::string(11, 'n')), "failed to decrypt token"},
      {"shorter than the tag", text::Base64Encode(ecs.substr(0, 20)), "failed to decrypt token"},
      {"truncated tag", text::Base64Encode(ecs.substr(0, ecs.size() - 1)), "failed to decrypt token"},
      {"other key", *tokens::manager{std::string(32, 'o'), false}.CreateToken(alice, fixedNow + hours(1)),
       "failed to decrypt token"},
      {"AES-128 key", *tokens::manager{std::string(16, 'k'), false}.CreateToken(alice, fixedNow + hours(1)),
       "failed to decrypt token"},
      {"not DEFLATE", sealRaw("\xff\xff\xff\xff", key256), "failed to uncompress token"},
      {"truncated DEFLATE", sealRaw(cs.substr(0, cs.size() / 2), key256), "failed to uncompress token"},
      {"empty DEFLATE", sealRaw("", key256), "failed to uncompress token"},
      {"envelope not JSON", sealRaw(rawDeflate("not json"), key256), "failed to unmarshall token"},
      {"envelope empty", sealRaw(rawDeflate(""), key256), "failed to unmarshall token"},
      {"envelope an array", sealRaw(rawDeflate("[1]"), key256), "failed to unmarshall token"},
      {"expiry a string", sealRaw(rawDeflate(R"({"ExpiresAt":"9999999999","Data":"e30="})"), key256),
       "failed to unmarshall token"},
      {"Data not base64", sealRaw(rawDeflate(R"({"ExpiresAt":9999999999,"Data":"{}"})"), key256),
       "failed to unmarshall token"},
      {"no Data", sealRaw(rawDeflate(R"({"ExpiresAt":9999999999})"), key256), "failed to unmarshall token"},
      {"no expiry", sealRaw(rawDeflate(R"({"Data":"e30="})"), key256), "token expired"},
      {"text payload into a record", *m_.CreateToken(std::string("state"), fixedNow + hours(1)),
       "failed to unmarshall token"},
      {"payload member of the wrong type", *m_.CreateToken(std::vector<int>{1}, fixedNow + hours(1)),
       "failed to unmarshall token"},
  };
  // Every single altered byte of nonce, ciphertext or tag is caught.
  for (std::size_t i = 0; i < ecs.size(); ++i) {
    std::string altered = ecs;
    // Flipping the lowest bit changes the byte whatever its value, so no round repeats the good
    // token.
    altered[i] = static_cast<char>(altered[i] ^ 0x01);
    // Encoding the altered bytes again keeps the base64 valid, which leaves decryption as the step
    // that must fail.
    cases.push_back(
        {"altered byte " + std::to_string(i), text::Base64Encode(altered), "failed to decrypt token"});
  }
  for (const auto& c : cases) {
    Identity got;
    auto r = m_.unstoreData(c.token, got);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }

  // A foreign envelope: members in another order, an "iat", extra members and
  // data after the final DEFLATE block.
  const std::string data = text::Base64Encode(json::Marshal(alice));
  // The expiry equals the fixture's clock, so this also shows that a token still opens in the very
  // second it names.
  const std::string foreign = R"({"Data":")" + data + R"(","iat":5,"other":[1],"ExpiresAt":1700000000})";
  Identity got;
  ASSERT_TRUE(m_.unstoreData(sealRaw(rawDeflate(foreign) + "trailing", key256), got));
  EXPECT_EQ(got, alice);
}

TEST_F(SealedTest, Expiry) {
  const std::string t = *m_.CreateToken(alice, fixedNow + seconds(10));
  Identity got;
  // The clock is cut to whole seconds before comparing: 10.999 counts as 10, which is not past the
  // expiry of 10. At 11 the token is refused.
  clock_ = fixedNow + seconds(10) + milliseconds(999);
  EXPECT_TRUE(m_.unstoreData(t, got)) << "valid through its last second";
  clock_ = fixedNow + seconds(11);
  auto r = m_.unstoreData(t, got);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "token expired");

  // Sub-second expiries round down, as the envelope holds whole seconds.
  const std::string u = *m_.CreateToken(alice, fixedNow + milliseconds(1500));
  // 1500 ms is stored as 1 second, so the token lasts through 1.999 and is refused at 2.
  clock_ = fixedNow + seconds(1) + milliseconds(999);
  EXPECT_TRUE(m_.unstoreData(u, got));
  clock_ = fixedNow + seconds(2);
  EXPECT_FALSE(m_.unstoreData(u, got));

  // Expiries before the epoch compare as signed numbers.
  const std::string old = *m_.CreateToken(alice, system_clock::time_point(seconds(-5)));
  // Read as unsigned, -5 would be a huge number and the token would seem valid for ages.
  EXPECT_EQ(m_.unstoreData(old, got).error(), "token expired");
  // One second before the expiry, since -6 is less than -5.
  clock_ = system_clock::time_point(seconds(-6));
  EXPECT_TRUE(m_.unstoreData(old, got));
}

// A manager accepts a key of any length, and the error appears only on use. Sealing names the bad
// size, while opening gives the same general message whatever the token.
TEST_F(SealedTest, InvalidKeyLength) {
  for (const std::string& key : {std::string(), std::string(5, 'k'), std::string(31, 'k')}) {
    tokens::manager bad{key, false};
    auto t = bad.CreateToken(alice, fixedNow + hours(1));
    ASSERT_FALSE(t) << key.size();
    EXPECT_EQ(t.error(),
              "invalid token key size " + std::to_string(key.size()) + " (must be 16, 24 or 32 bytes)");
    Identity got;
    // An empty token, one that decodes to three bytes and one that is well formed under another
    // key.
    for (const std::string& token : {std::string(), std::string("AAAA"), *m_.CreateToken(alice, fixedNow)}) {
      EXPECT_EQ(bad.unstoreData(token, got).error(), "failed to decrypt token") << key.size();
    }
  }
}

// Tokens sealed by an independent producer (tests/tokens/fixtures).
TEST_F(SealedTest, ForeignTokensOpen) {
  std::ifstream in(std::string(TESSERA_SOURCE_DIR) + "/tests/tokens/fixtures/sealed_tokens.json");
  ASSERT_TRUE(in) << "fixture missing";
  std::stringstream ss;
  ss << in.rdbuf();
  struct Case {
    std::string name, key, payload, token, error;
    static constexpr auto JsonFields() {
      return json::Fields(json::Field("name", &Case::name), json::Field("key", &Case::key),
                          json::Field("payload", &Case::payload), json::Field("token", &Case::token),
                          json::Field("error", &Case::error));
    }
  };
  struct Fixture {
    std::vector<Case> cases;
    static constexpr auto JsonFields() { return json::Fields(json::Field("cases", &Fixture::cases)); }
  } fixture;
  ASSERT_TRUE(json::Unmarshal(ss.str(), fixture));
  // The count is pinned, so a case added to or dropped from the fixture file must be matched here.
  ASSERT_EQ(fixture.cases.size(), 4u);
  // These tokens carry fixed expiries, so they are judged by the real time and not by fixedNow.
  clock_ = system_clock::now();
  for (const auto& c : fixture.cases) {
    tokens::manager m{*text::Base64Decode(c.key), false};
    // A generic JSON value takes a payload of any shape, which is then compared as marshalled
    // text.
    boost::json::value got;
    auto r = m.unstoreData(c.token, got);
    // A case with an error text must fail with exactly that text; an empty one marks a token that
    // must open.
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error();
    EXPECT_EQ(json::Marshal(got), c.payload) << c.name;
    // Object payloads are opened a second time into the record type, to show that typed reading
    // agrees with the generic one.
    if (c.payload.starts_with("{")) {
      Identity id;
      ASSERT_TRUE(m.unstoreData(c.token, id)) << c.name;
      EXPECT_EQ(id, alice) << c.name;
    }
  }
}

}  // namespace
