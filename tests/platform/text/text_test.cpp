/*
 * Checks text helpers for HTTP header handling, Base64 and quoting, mostly through tables of
 * inputs and expected results. The tests share no state and can run in any order. Bytes outside
 * ASCII are written as hex escapes, so the input does not depend on the encoding of the source.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/text/ascii.hpp"
#include "platform/text/base64.hpp"
#include "platform/text/quote.hpp"

namespace text = tessera::platform::text;

namespace {

TEST(Ascii, Tokens) {
  struct Case {
    std::string s;
    bool token;
  };
  // A token is a non-empty run of letters, digits and the marks in the second case. Spaces,
  // controls, separators and bytes past ASCII each spoil it.
  const std::vector<Case> cases = {
      {"Content-Type", true},  {"x!#$%&'*+-.^_`|~9", true}, {"", false},       {"a b", false},
      {"a:b", false},          {"a\tb", false},             {"\x7f", false},  {"a\"b", false},
      {"(comment)", false},    {"a,b", false},              {"\xc3\xa9", false}, {"a=b", false},
  };
  for (const auto& c : cases) EXPECT_EQ(text::IsToken(c.s), c.token) << c.s;
}

TEST(Ascii, CaseAndSpace) {
  EXPECT_TRUE(text::EqualFold("Content-LENGTH", "content-length"));
  // A prefix is not a match: the lengths must agree too.
  EXPECT_FALSE(text::EqualFold("content-length", "content-lengt"));
  // Only ASCII folds: bytes past 0x7f compare as they are.
  EXPECT_FALSE(text::EqualFold("\xc3\x89", "\xc3\xa9"));
  EXPECT_EQ(text::ToLower("MiXeD-42"), "mixed-42");
  struct Case {
    std::string in, want;
  };
  // Only spaces and tabs are trimmed, and only at the ends; CR and LF stay.
  for (const auto& c : std::vector<Case>{{" \t a b \t", "a b"}, {"", ""}, {"\t\t", ""}, {"\ra\n", "\ra\n"}})
    EXPECT_EQ(text::TrimOWS(c.in), c.want) << c.in;
}

TEST(Ascii, HexValue) {
  // The capitals start at index 16, so taking off 6 gives their value: 'A' is 16 - 6 = 10.
  const std::string digits = "0123456789abcdefABCDEF";
  for (std::size_t i = 0; i < digits.size(); ++i)
    EXPECT_EQ(text::HexValue(digits[i]), i < 16 ? static_cast<int>(i) : static_cast<int>(i) - 6) << digits[i];
  for (char c : std::string("gG/:@`\0 ")) EXPECT_EQ(text::HexValue(c), -1) << int(c);
}

TEST(Ascii, SanitizeHeaderValue) {
  // The length is given because the text holds a NUL, where a plain literal would stop. CR, LF and
  // NUL each become one space, so a value cannot start a new header line.
  EXPECT_EQ(text::SanitizeHeaderValue(std::string("a\r\nSet-Cookie: x\0y", 18)), "a  Set-Cookie: x y");
  EXPECT_EQ(text::SanitizeHeaderValue("tab\tand \xc3\xa9 stay"), "tab\tand \xc3\xa9 stay");
}

TEST(Base64, EncodeDecode) {
  struct Case {
    std::string raw, std, url, rawURL;
  };
  // The bytes fb ff bf split into the six-bit values 62, 63, 62, 63, the two for which the
  // alphabets differ: "+/+/" against "-_-_".
  const std::vector<Case> cases = {
      {"", "", "", ""},
      {"f", "Zg==", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_", "-_-_"},
      {std::string("\0\0\0\0", 4), "AAAAAA==", "AAAAAA==", "AAAAAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(text::Base64Encode(c.raw), c.std) << c.std;
    EXPECT_EQ(text::Base64URLEncode(c.raw), c.url) << c.std;
    EXPECT_EQ(text::Base64RawURLEncode(c.raw), c.rawURL) << c.std;
    EXPECT_EQ(text::Base64Decode(c.std), c.raw) << c.std;
    EXPECT_EQ(text::Base64URLDecode(c.url), c.raw) << c.std;
    EXPECT_EQ(text::Base64RawURLDecode(c.rawURL), c.raw) << c.std;
  }
  // "Zh==" would give the same byte as "Zg==", but its unused low bits are not zero, so it is
  // refused; "Zm9=" fails likewise. Whitespace, wrong padding and data after the padding are
  // refused too.
  for (const char* bad : {"Zg", "Zg=", "Zg=a", "Z===", "====", "Zh==", "Zm9=", "-_-_", "Zm9v\n", " Zm9v",
                          "Zm 9v", "Zg==Zg=="}) {
    EXPECT_FALSE(text::Base64Decode(bad)) << bad;
  }
  EXPECT_FALSE(text::Base64URLDecode("+/+/"));
  EXPECT_FALSE(text::Base64RawURLDecode("Zg=="));
  // One character carries six bits, too few for a byte.
  EXPECT_FALSE(text::Base64RawURLDecode("Z"));
}

TEST(Quote, Escapes) {
  struct Case {
    std::string name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"empty", "", R"("")"},
      {"plain", "hello world", R"("hello world")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named controls", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"other controls", std::string("\x00\x01\x1b\x7f", 4), R"("\x00\x01\x1b\x7f")"},
      {"printable non-ascii", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"invalid byte",
       "a\xff"
       "b",
       R"("a\xffb")"},
      {"truncated sequence", "\xe2\x82", R"("\xe2\x82")"},
      {"overlong", "\xc0\xaf", R"("\xc0\xaf")"},
      {"surrogate", "\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"replacement char kept", "\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"C1 control", "\xc2\x85", R"("\u0085")"},
      {"no-break space", "\xc2\xa0", R"("\u00a0")"},
      {"soft hyphen", "\xc2\xad", R"("\u00ad")"},
      {"line separator", "\xe2\x80\xa8", R"("\u2028")"},
      {"zero width joiner", "\xe2\x80\x8d", R"("\u200d")"},
      {"byte order mark", "\xef\xbb\xbf", R"("\ufeff")"},
      {"unassigned plane 1", "\xf0\x90\x80\x8c", R"("\U0001000c")"},
      {"private use plane 15", "\xf3\xb0\x80\x80", R"("\U000f0000")"},
      {"combining mark kept", "e\xcc\x81", "\"e\xcc\x81\""},
  };
  for (const auto& c : cases) EXPECT_EQ(text::Quote(c.in), c.want) << c.name;
}

}  // namespace
