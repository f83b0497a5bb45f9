// Depth and element bounds are enforced while a document is parsed.

#include <gtest/gtest.h>

#include <boost/json/value.hpp>
#include <string>

#include "platform/http/body.hpp"
#include "platform/json/json.hpp"

namespace json = tessera::platform::json;
namespace http = tessera::platform::http;

namespace {

// Opens depth arrays and closes them again, so nested(2) is "[[]]" and the innermost array is
// empty. Only the depth bound is under test: nested(5) holds just five values, within the six that
// the small limits allow.
std::string nested(std::size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Gives an array of n ones, n + 1 values counting the array itself: ones(3) is "[1,1,1]". The
// comma goes before each element but the first, and n = 0 gives "[]".
std::string ones(std::size_t n) {
  std::string s = "[";
  for (std::size_t i = 0; i < n; ++i) s += i ? ",1" : "1";
  return s + "]";
}

TEST(JsonLimits, DepthAndElementCounts) {
  struct Case {
    std::string name;
    std::string doc;
    json::Limits limits;
    bool ok;
  };
  const json::Limits small{.MaxDepth = 4, .MaxElements = 6};
  // The object nesting case is five objects deep against a MaxDepth of 4.
  const std::vector<Case> cases = {
      {"depth at the limit", nested(4), small, true},
      {"one level deeper", nested(5), small, false},
      {"objects nest too", R"({"a":{"b":{"c":{"d":{}}}}})", small, false},
      // The outer array and five numbers are six values.
      {"elements at the limit", ones(5), small, true},
      {"one element more", ones(6), small, false},
      {"strings, booleans and nulls count", R"(["a","b",true,null,false,"c"])", small, false},
      {"member values count, keys do not", R"({"a":1,"b":2,"c":3,"d":4,"e":5})", small, true},
      {"one member more", R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6})", small, false},
      {"empty containers count", "[[],{},[],{},[],{}]", small, false},
      {"request limits take a user record",
       R"({"id":1,"login":"a","password":"p","name":"n","surname":"s","role":"ADMIN","isAdmin":true})",
       json::RequestLimits, true},
      {"request limits refuse an array bomb", ones(20000), json::RequestLimits, false},
      {"request limits refuse deep nesting", nested(33), json::RequestLimits, false},
      {"the default takes what a file holds", ones(20000), json::Limits{}, true},
  };
  for (const auto& c : cases) {
    boost::json::value v;
    auto got = json::Unmarshal(c.doc, v, c.limits);
    EXPECT_EQ(got.has_value(), c.ok) << c.name;
    // A refusal must be of kind Limit, or a document rejected as malformed would pass for a bound
    // at work.
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().kind, json::Error::Kind::Limit) << c.name << ": " << got.error().message;
    }
  }
}

// An endless "[1,1,1,..." body: the parser must give up at the element limit
// instead of reading (and building) without end.
class EndlessArray final : public http::Body {
 public:
  std::expected<std::size_t, std::string> Read(char* dst, std::size_t n) override {
    std::size_t i = 0;
    // The bracket is written once, while nothing has been read yet.
    if (read == 0 && n > 0) dst[i++] = '[';
    // Elements go out as whole "1," pairs. A first call with n = 8 writes the bracket and three
    // pairs, 7 bytes, and leaves the last byte unused.
    for (; i + 1 < n; i += 2) {
      dst[i] = '1';
      dst[i + 1] = ',';
    }
    read += i;
    return i;
  }
  std::size_t read = 0;
};

TEST(JsonLimits, ABodyStopsBeingReadAtTheLimit) {
  EndlessArray body;
  boost::json::value v;
  auto got = json::Decode(body, v);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, json::Error::Kind::Limit);
  // Two bytes per element, plus at most one read buffer beyond the limit.
  EXPECT_LT(body.read, 2 * json::RequestLimits.MaxElements + 8192);
}

TEST(JsonLimits, SyntaxErrorsStaySyntaxErrors) {
  boost::json::value v;
  // The array and its two numbers are three values, just what MaxElements allows, so the cut-off
  // input is the only error left to report.
  auto got = json::Unmarshal("[1,2,", v, json::Limits{.MaxDepth = 4, .MaxElements = 3});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, json::Error::Kind::Syntax);
}

}  // namespace
