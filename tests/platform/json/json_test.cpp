/*
 * Checks the JSON writer and reader through small records that cover the supported kinds of
 * member. Each record lists its members in a static JsonFields, and that one list drives Marshal,
 * Unmarshal and Decode, so names, order and omission come from the same place in both directions.
 * The writer tests compare exact text, the reader tests compare the filled record or the exact
 * error kind and message. Decode is fed by a body that hands out its text in chosen step sizes and
 * can fail part way, to show that the result does not depend on how the bytes arrive.
 */
#include "platform/json/json.hpp"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <cstring>
#include <limits>

#include "platform/http/body.hpp"

namespace json = tessera::platform::json;

namespace {

// Serves as the nested record and as a list element. Only zip has OmitEmpty, so a zero zip
// disappears from the output while an empty city is still written.
struct Inner {
  std::string City;
  std::int64_t Zip = 0;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("city", &Inner::City), json::Field("zip", &Inner::Zip, json::OmitEmpty));
  }
  // Needed by the test that compares a decoded list element with an expected Inner.
  bool operator==(const Inner&) const = default;
};

// One member of each kind the tests need. Login and Home lack OmitEmpty on purpose of the expected
// texts: a default Person still writes both. Changing a type or an option here changes the
// expected output and the type names in the error messages, such as int64 for ID and int32 for
// Level.
struct Person {
  std::int64_t ID = 0;
  std::string Login;
  std::string Name;
  bool Admin = false;
  int Level = 0;
  double Score = 0;
  std::vector<std::string> Tags;
  // Empty means that no value is held. A Nick that holds "" is still written, as "nick":"".
  std::optional<std::string> Nick;
  Inner Home;
  // Travels as base64 text: the data "key" is written as "a2V5".
  json::Bytes Secret;
  static constexpr auto JsonFields() {
    using namespace json;
    // The order of this list is the order of the members in the output.
    return Fields(Field("id", &Person::ID, OmitEmpty), Field("login", &Person::Login),
                  Field("name", &Person::Name, OmitEmpty), Field("isAdmin", &Person::Admin, OmitEmpty),
                  Field("level", &Person::Level, OmitEmpty), Field("score", &Person::Score, OmitEmpty),
                  Field("tags", &Person::Tags, OmitEmpty), Field("nick", &Person::Nick, OmitEmpty),
                  Field("home", &Person::Home), Field("secret", &Person::Secret, OmitEmpty));
  }
};

// A derived record: the base's members come first, at the top level.
struct Employee : Person {
  std::string Team;
  bool ReadOnly = false;
  static constexpr auto JsonFields() {
    using namespace json;
    // Pointers to Person's members also work on an Employee object, so the base's list can be
    // joined to the new fields unchanged.
    return std::tuple_cat(Person::JsonFields(),
                          Fields(Field("team", &Employee::Team), Field("readOnly", &Employee::ReadOnly)));
  }
};

struct Raw {
  std::string Kind;
  // Takes a value of any shape. A null Payload counts as empty and is left out.
  boost::json::value Payload;
  static constexpr auto JsonFields() {
    return json::Fields(json::Field("kind", &Raw::Kind),
                        json::Field("payload", &Raw::Payload, json::OmitEmpty));
  }
};

// Hands out its text a few bytes at a time and counts what was taken.
class TrickleBody final : public tessera::platform::http::Body {
 public:
  TrickleBody(std::string data, std::size_t step) : data_(std::move(data)), step_(step) {}
  // Returns the number of bytes copied, and 0 once the text is used up, which the reader takes as
  // the end of the body.
  std::expected<std::size_t, std::string> Read(char* dst, std::size_t n) override {
    // The check looks at the position before the copy, so a read that starts below failAt_
    // succeeds even if it runs past it. The default npos means the body does not fail.
    if (failAt_ != std::string::npos && pos_ >= failAt_)
      return std::unexpected(std::string("connection reset"));
    // The smallest of the caller's space, the step and the rest of the text, so neither buffer is
    // overrun. A step of 0 would look like the end of the body at once.
    const std::size_t k = std::min({n, step_, data_.size() - pos_});
    std::memcpy(dst, data_.data() + pos_, k);
    pos_ += k;
    return k;
  }
  // Counts bytes handed out, including those a reader fetched ahead and did not use.
  std::size_t consumed() const { return pos_; }
  void failAt(std::size_t at) { failAt_ = at; }

 private:
  std::string data_;
  std::size_t step_;
  std::size_t pos_ = 0;
  std::size_t failAt_ = std::string::npos;
};

TEST(JsonWrite, StringEscaping) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"plain", "abc", R"("abc")"},
      {"html characters", "<a href='x'>&</a>", R"("\u003ca href='x'\u003e\u0026\u003c/a\u003e")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"newline tab return", "a\nb\tc\rd", R"("a\nb\tc\rd")"},
      {"other control characters", std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"line and paragraph separators", "a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
      {"valid multibyte kept", "été ☃ 😀", "\"été ☃ 😀\""},
      {"lone continuation byte", "a\x80z", R"("a\ufffdz")"},
      {"truncated sequence", "a\xE2\x82", R"("a\ufffd\ufffd")"},
      {"overlong encoding", "\xC0\xAF", R"("\ufffd\ufffd")"},
      {"surrogate half", "\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
      {"DEL unchanged", "\x7f", "\"\x7f\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::Quote(c.in), c.want) << c.name;
    EXPECT_EQ(json::Marshal(c.in), c.want) << c.name;
  }
}

TEST(JsonWrite, Scalars) {
  EXPECT_EQ(json::Marshal(true), "true");
  // The smallest int64 is written as a subtraction because 9223372036854775808 alone does not fit
  // a signed 64-bit literal.
  EXPECT_EQ(json::Marshal(std::int64_t{-9223372036854775807 - 1}), "-9223372036854775808");
  EXPECT_EQ(json::Marshal(std::uint64_t{18446744073709551615u}), "18446744073709551615");
  struct Case {
    double in;
    const char* want;
  };
  // The rows sit on both sides of the switch to exponent form: 1e20 is written out in full and
  // 1e21 is not, 0.000001 is plain and 1e-7 is not.
  for (const auto& c : std::vector<Case>{{0, "0"},
                                         {1.5, "1.5"},
                                         {-2, "-2"},
                                         {0.1, "0.1"},
                                         {1e20, "100000000000000000000"},
                                         {1e21, "1e+21"},
                                         {1e-6, "0.000001"},
                                         {1e-7, "1e-7"},
                                         {123456789.125, "123456789.125"}}) {
    EXPECT_EQ(json::Marshal(c.in), c.want) << c.in;
  }
  // JSON has no notation for NaN, so null stands in for it.
  EXPECT_EQ(json::Marshal(std::numeric_limits<double>::quiet_NaN()), "null");
  // The bytes 00 ff 10 split into the six-bit groups 0, 15, 60 and 16, which are A, P, 8 and Q in
  // base64.
  EXPECT_EQ(json::Marshal(json::Bytes{std::string("\x00\xff\x10", 3)}), R"("AP8Q")");
  EXPECT_EQ(json::Marshal(json::Bytes{}), R"("")");
}

TEST(JsonWrite, RecordsOmitEmptyAndOrder) {
  Person p;
  EXPECT_EQ(json::Marshal(p), R"({"login":"","home":{"city":""}})")
      << "empty members are left out, others kept";

  p.ID = 7;
  p.Login = "jd";
  p.Name = "<b>";
  p.Admin = true;
  p.Level = -3;
  p.Score = 2.5;
  p.Tags = {"a", "b"};
  p.Nick = "";
  p.Home = {"Lyon", 69000};
  p.Secret.data = "key";
  EXPECT_EQ(json::Marshal(p),
            R"({"id":7,"login":"jd","name":"\u003cb\u003e","isAdmin":true,"level":-3,"score":2.5,)"
            R"("tags":["a","b"],"nick":"","home":{"city":"Lyon","zip":69000},"secret":"a2V5"})");

  Employee e;
  e.Login = "x";
  e.Team = "ops";
  // readOnly is written although it is false, because its field has no OmitEmpty; isAdmin has it
  // and is absent.
  EXPECT_EQ(json::Marshal(e), R"({"login":"x","home":{"city":""},"team":"ops","readOnly":false})");

  EXPECT_EQ(json::Marshal(std::vector<Inner>{{"a", 0}, {"b", 1}}), R"([{"city":"a"},{"city":"b","zip":1}])");
  EXPECT_EQ(json::Marshal(std::vector<int>{}), "[]");
  // With no field to leave out, an empty optional at the top level has to produce a value, and
  // that is null.
  EXPECT_EQ(json::Marshal(std::optional<int>{}), "null");
}

TEST(JsonWrite, RawValuesAreEscapedToo) {
  Raw r{"k", boost::json::parse(R"({"a":[1,2.5,"<x>",null,true,{}],"b":{"c":"\u2028"}})")};
  EXPECT_EQ(json::Marshal(r),
            R"({"kind":"k","payload":{"a":[1,2.5,"\u003cx\u003e",null,true,{}],"b":{"c":"\u2028"}}})");
  Raw empty{"k", nullptr};
  EXPECT_EQ(json::Marshal(empty), R"({"kind":"k"})");
}

TEST(JsonWrite, IndentLayout) {
  struct Case {
    const char* name;
    std::string compact;
    std::string want;
  };
  // Indent takes finished JSON text, so it has to know when it is inside a string: braces, commas
  // and colons there add no line break, and an escaped quote does not end the string. Empty
  // containers stay on one line.
  const std::vector<Case> cases = {
      {"one member", R"({"Key":"AAAA"})", "{\n\t\"Key\": \"AAAA\"\n}"},
      {"empty containers", R"({"a":{},"b":[]})", "{\n\t\"a\": {},\n\t\"b\": []\n}"},
      {"nesting", R"([{"a":[1,2]},3])", "[\n\t{\n\t\t\"a\": [\n\t\t\t1,\n\t\t\t2\n\t\t]\n\t},\n\t3\n]"},
      {"punctuation inside strings", R"({"a{,:":"[\"],"})", "{\n\t\"a{,:\": \"[\\\"],\"\n}"},
      {"scalar", "42", "42"},
  };
  for (const auto& c : cases) EXPECT_EQ(json::Indent(c.compact), c.want) << c.name;

  Inner in{"Paris", 75000};
  EXPECT_EQ(json::MarshalIndent(in), "{\n\t\"city\": \"Paris\",\n\t\"zip\": 75000\n}");
}

TEST(JsonRead, MembersAndCase) {
  Person p;
  // Text after the first complete value is not an error, and the unknown member is skipped with
  // everything nested in it.
  ASSERT_TRUE(json::Unmarshal(
      R"({"ID":4,"Login":"upper","login":"exact","NAME":"n","unknown":{"deep":[1,2]},"isadmin":true,)"
      R"("Tags":["x"],"nick":"nn","home":{"CITY":"Nice"},"secret":"AQI="} trailing garbage {)",
      p));
  EXPECT_EQ(p.ID, 4) << "case-insensitive match";
  EXPECT_EQ(p.Login, "exact") << "later exact member wins";
  EXPECT_EQ(p.Name, "n");
  EXPECT_TRUE(p.Admin);
  EXPECT_EQ(p.Tags, std::vector<std::string>{"x"});
  EXPECT_EQ(p.Nick, "nn");
  EXPECT_EQ(p.Home.City, "Nice");
  EXPECT_EQ(p.Secret.data, "\x01\x02");

  // An exact match is preferred over an earlier case-insensitive one.
  struct TwoCase {
    std::string Lower, Upper;
    static constexpr auto JsonFields() {
      return json::Fields(json::Field("name", &TwoCase::Lower), json::Field("Name", &TwoCase::Upper));
    }
  } t;
  // "Name" matches Upper exactly, although the field "name" is listed first and matches without
  // regard to case. "NAME" matches neither exactly and falls to the first field that fits when
  // case is ignored, which is Lower.
  ASSERT_TRUE(json::Unmarshal(R"({"Name":"U","NAME":"first-fold"})", t));
  EXPECT_EQ(t.Upper, "U");
  EXPECT_EQ(t.Lower, "first-fold");
}

TEST(JsonRead, NullAndAbsentLeaveMembers) {
  Person p;
  p.Login = "keep";
  p.ID = 9;
  p.Nick = "n";
  // A null does not clear a member: Nick keeps "n" instead of becoming an empty optional. A caller
  // cannot use null to reset a value.
  ASSERT_TRUE(json::Unmarshal(R"({"login":null,"nick":null,"tags":null})", p));
  EXPECT_EQ(p.Login, "keep");
  EXPECT_EQ(p.ID, 9);
  EXPECT_EQ(p.Nick, "n");
  ASSERT_TRUE(json::Unmarshal("null", p)) << "a bare null fills nothing and is no error";
  EXPECT_EQ(p.Login, "keep");
}

TEST(JsonRead, TypeErrors) {
  struct Case {
    const char* name;
    const char* in;
    std::string want;
  };
  // Messages quote a number as it stood in the input and name nested members with a dotted path
  // such as home.zip; an array element is reported under the array's name, without an index. The
  // range rows matter because narrowing 4294967296 to 32 bits would quietly give 0.
  const std::vector<Case> cases = {
      {"string for int", R"({"id":"12","login":"ok"})",
       R"(json: cannot unmarshal string into field "id" of type int64)"},
      {"number for string", R"({"login":5})",
       R"(json: cannot unmarshal number 5 into field "login" of type string)"},
      {"fraction for int", R"({"id":1.5})",
       R"(json: cannot unmarshal number 1.5 into field "id" of type int64)"},
      {"beyond 64 bits", R"({"id":18446744073709551616})",
       R"(json: cannot unmarshal number 18446744073709551616 into field "id" of type int64)"},
      {"beyond int64", R"({"id":9223372036854775808})",
       R"(json: cannot unmarshal number 9223372036854775808 into field "id" of type int64)"},
      {"int beyond int32", R"({"level":4294967296})",
       R"(json: cannot unmarshal number 4294967296 into field "level" of type int32)"},
      {"bool for string", R"({"login":true})",
       R"(json: cannot unmarshal bool into field "login" of type string)"},
      {"nested path", R"({"home":{"zip":"x"}})",
       R"(json: cannot unmarshal string into field "home.zip" of type int64)"},
      {"object for array", R"({"tags":{}})",
       R"(json: cannot unmarshal object into field "tags" of type array)"},
      {"array element", R"({"tags":["a",1]})",
       R"(json: cannot unmarshal number 1 into field "tags" of type string)"},
      {"first error wins", R"({"id":"x","login":1})",
       R"(json: cannot unmarshal string into field "id" of type int64)"},
      {"array at top", R"([1])", "json: cannot unmarshal array into value of type object"},
      {"string at top", R"("text")", "json: cannot unmarshal string into value of type object"},
      {"number at top", "3", "json: cannot unmarshal number 3 into value of type object"},
      {"bad base64", R"({"secret":"@@@@"})", R"(json: illegal base64 data in field "secret")"},
  };
  for (const auto& c : cases) {
    Person p;
    auto r = json::Unmarshal(c.in, p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, json::Error::Kind::Type) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }

  // The wrong member stays empty; reading goes on with the others.
  Person p;
  // A type error therefore comes with a partly filled record. The failed element of tags still
  // takes its place as "", so "c" stays at index 2, and city is read although zip failed before
  // it.
  auto r = json::Unmarshal(
      R"({"id":"12","login":"after","tags":["a",2,"c"],"home":{"zip":"x","city":"Metz"}})", p);
  ASSERT_FALSE(r);
  EXPECT_EQ(p.ID, 0);
  EXPECT_EQ(p.Login, "after");
  EXPECT_EQ(p.Tags, (std::vector<std::string>{"a", "", "c"}));
  EXPECT_EQ(p.Home.City, "Metz");
}

TEST(JsonRead, SyntaxErrors) {
  struct Case {
    const char* name;
    std::string in;
    json::Error::Kind kind;
    std::string want;
  };
  using K = json::Error::Kind;
  // Kind Eof is kept for input with no value at all, empty or blank. Once a value has begun,
  // running out of text is a Syntax error, "unexpected EOF", and that includes "nul", which is a
  // correct start of null. Other messages name the offending character and what the reader was
  // looking for at that point.
  const std::vector<Case> cases = {
      {"empty", "", K::Eof, "EOF"},
      {"only blanks", " \n\t ", K::Eof, "EOF"},
      {"unfinished object", R"({"login":"a")", K::Syntax, "unexpected EOF"},
      {"unfinished string", R"({"login":"a)", K::Syntax, "unexpected EOF"},
      {"unfinished number", "[1", K::Syntax, "unexpected EOF"},
      {"bad start", "x", K::Syntax, "invalid character 'x' looking for beginning of value"},
      {"bad value", R"({"a":x})", K::Syntax, "invalid character 'x' looking for beginning of value"},
      {"bad key", "{1:2}", K::Syntax, "invalid character '1' looking for beginning of object key string"},
      {"missing colon", R"({"a" 1})", K::Syntax, "invalid character '1' after object key"},
      {"missing comma in object", R"({"a":1 "b":2})", K::Syntax,
       "invalid character '\"' after object key:value pair"},
      {"missing comma in array", "[1 2]", K::Syntax, "invalid character '2' after array element"},
      {"trailing comma", "[1,]", K::Syntax, "invalid character ']' looking for beginning of value"},
      {"control in string", "\"a\x01\"", K::Syntax, "invalid character '\\x01' in string literal"},
      {"bad literal", "[tru]", K::Syntax, "invalid character ']' in literal true (expecting 'e')"},
      {"bad literal start", "nul", K::Syntax, "unexpected EOF"},
      {"wrong letter", "[fx]", K::Syntax, "invalid character 'x' in literal false (expecting 'a')"},
      {"bad number", "[1.x]", K::Syntax, "invalid character 'x' in numeric literal"},
      {"single quote", "'a'", K::Syntax, "invalid character '\\'' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    Person p;
    auto r = json::Unmarshal(c.in, p);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
}

TEST(JsonRead, TopLevelValuesAndRaw) {
  std::string s;
  ASSERT_TRUE(json::Unmarshal(R"("a\u00e9\ud83d\ude00<")", s));
  EXPECT_EQ(s, "aé😀<");
  // Reading stores U+FFFD as its three UTF-8 bytes, EF BF BD.
  ASSERT_TRUE(json::Unmarshal("\"bad \xff byte\"", s)) << "invalid UTF-8 is replaced, not refused";
  EXPECT_EQ(s, "bad \xEF\xBF\xBD byte");

  std::vector<Inner> list;
  ASSERT_TRUE(json::Unmarshal(R"([{"city":"a"},{"city":"b","zip":2}])", list));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1], (Inner{"b", 2}));

  std::int64_t n = 0;
  ASSERT_TRUE(json::Unmarshal("-42 17", n)) << "what follows the first value is ignored";
  EXPECT_EQ(n, -42);

  Raw r;
  ASSERT_TRUE(json::Unmarshal(R"({"kind":"k","payload":{"x":[1,{"y":null}]}})", r));
  // The null inside the payload survives; only a payload that is null as a whole is treated as
  // empty.
  EXPECT_EQ(json::Marshal(r.Payload), R"({"x":[1,{"y":null}]})");

  Employee e;
  ASSERT_TRUE(json::Unmarshal(R"({"login":"base","team":"t","readonly":true})", e));
  EXPECT_EQ(e.Login, "base");
  EXPECT_EQ(e.Team, "t");
  EXPECT_TRUE(e.ReadOnly);
}

TEST(JsonRead, RoundTrip) {
  Employee e;
  e.ID = 123456789012345;
  e.Login = "l<o>g&in\u2028";
  e.Name = "x\x01y";
  e.Admin = true;
  e.Score = 0.3;
  e.Tags = {"", "b"};
  e.Nick = "nick";
  e.Home = {"Lille", 59000};
  e.Secret.data = std::string("\0\1\2\3\4", 5);
  e.Team = "t";
  e.ReadOnly = true;
  Employee back;
  ASSERT_TRUE(json::Unmarshal(json::Marshal(e), back));
  // Neither Employee nor Person defines a comparison, so the records are compared through their
  // written form.
  EXPECT_EQ(json::Marshal(back), json::Marshal(e));
  EXPECT_EQ(back.Secret, e.Secret);
  ASSERT_TRUE(json::Unmarshal(json::MarshalIndent(e), back));
  EXPECT_EQ(json::Marshal(back), json::Marshal(e));
}

TEST(JsonDecode, ReadsOneValueFromBody) {
  const std::string text = R"(  {"login":"a","tags":["x","y"]}{"login":"second"})";
  for (std::size_t step : {1u, 3u, 4096u}) {
    // The blanks behind the text make reading on visible: a decoder that drained the body would
    // consume 10000 bytes more than the text, while the limit below leaves room for 4096 bytes of
    // read-ahead. Steps 1 and 3 cut names and strings in the middle.
    TrickleBody body(text + std::string(10000, ' '), step);
    Person p;
    ASSERT_TRUE(json::Decode(body, p)) << step;
    EXPECT_EQ(p.Login, "a") << step;
    EXPECT_EQ(p.Tags.size(), 2u) << step;
    EXPECT_LT(body.consumed(), text.size() + 4096) << "reading stops after the value, step " << step;
  }

  struct Case {
    const char* name;
    std::string in;
    json::Error::Kind kind;
    std::string want;
  };
  using K = json::Error::Kind;
  for (const auto& c : std::vector<Case>{
           {"empty", "", K::Eof, "EOF"},
           {"blanks", "   ", K::Eof, "EOF"},
           {"truncated", R"({"login":)", K::Syntax, "unexpected EOF"},
           {"syntax", R"({"login":"a",})", K::Syntax,
            "invalid character '}' looking for beginning of object key string"},
           {"type", R"({"login":[]})", K::Type,
            R"(json: cannot unmarshal array into field "login" of type string)"},
       }) {
    // The same input must give the same error whether it comes byte by byte or in one piece.
    for (std::size_t step : {1u, 4096u}) {
      TrickleBody body(c.in, step);
      Person p;
      auto r = json::Decode(body, p);
      ASSERT_FALSE(r) << c.name << " step " << step;
      EXPECT_EQ(r.error().kind, c.kind) << c.name << " step " << step;
      EXPECT_EQ(r.error().message, c.want) << c.name << " step " << step;
    }
  }

  // A number at the very end is complete only when the body ends.
  TrickleBody number("12", 1);
  int n = 0;
  ASSERT_TRUE(json::Decode(number, n));
  EXPECT_EQ(n, 12);

  TrickleBody broken(R"({"login":"abc"})", 2);
  // With steps of 2, the reads at 0 and 2 succeed and the one at 4 fails, in the middle of the
  // member name. The body's own message must come through unchanged, under kind Read and not as a
  // syntax error.
  broken.failAt(4);
  Person p;
  auto r = json::Decode(broken, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, json::Error::Kind::Read);
  EXPECT_EQ(r.error().message, "connection reset");
}


}  // namespace
