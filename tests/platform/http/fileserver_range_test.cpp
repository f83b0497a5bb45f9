/*
 * Checks the parts beneath the file server without sending a request: turning a Range header into
 * byte ranges, merging those ranges, and finding a media type by file extension. Each test runs a
 * table of inputs through one function and compares whole results, so the order of ranges and of
 * parsed entries counts too.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/fileserver.hpp"
#include "platform/http/fileserver_internal.hpp"
#include "platform/http/mime.hpp"

namespace tessera::platform::http {
namespace {

using fileserver::ByteRange;
using fileserver::RangeError;

TEST(ParseRange, Cases) {
  using Kind = RangeError::Kind;
  struct Case {
    std::string name;
    std::string header;
    std::int64_t size;
    // A ByteRange here is a start and a length, not a first and a last position. For a size of 10,
    // "0-4" becomes {0, 5}, the open "3-" becomes {3, 7} and the suffix "-4" becomes {6, 4}.
    std::vector<ByteRange> want;
    std::optional<Kind> wantError;
  };
  // NoOverlap means the header was well formed but no range touches the content; Invalid means it
  // couldn't be read. One unreadable element makes the whole list Invalid, while an unsatisfiable
  // one is dropped as long as another remains. A last position past the end is clipped, but a
  // number too large for 64 bits is Invalid.
  const std::vector<Case> cases = {
      {"empty header", "", 10, {}, std::nullopt},
      {"first-last", "bytes=0-4", 10, {{0, 5}}, std::nullopt},
      {"single byte", "bytes=9-9", 10, {{9, 1}}, std::nullopt},
      {"open end", "bytes=3-", 10, {{3, 7}}, std::nullopt},
      {"last clipped", "bytes=3-99999999999", 10, {{3, 7}}, std::nullopt},
      {"suffix", "bytes=-4", 10, {{6, 4}}, std::nullopt},
      {"suffix clipped", "bytes=-40", 10, {{0, 10}}, std::nullopt},
      {"list keeps order", "bytes=5-6, 0-1", 10, {{5, 2}, {0, 2}}, std::nullopt},
      {"empty elements skipped", "bytes=,0-1,,", 10, {{0, 2}}, std::nullopt},
      {"unsatisfiable dropped from a list", "bytes=0-1,50-60", 10, {{0, 2}}, std::nullopt},
      {"start at size", "bytes=10-", 10, {}, Kind::NoOverlap},
      {"zero suffix", "bytes=-0", 10, {}, Kind::NoOverlap},
      {"any range of nothing", "bytes=-5", 0, {}, Kind::NoOverlap},
      {"wrong unit", "items=0-1", 10, {}, Kind::Invalid},
      {"no dash", "bytes=5", 10, {}, Kind::Invalid},
      {"reversed", "bytes=5-4", 10, {}, Kind::Invalid},
      {"letters", "bytes=a-b", 10, {}, Kind::Invalid},
      {"double dash", "bytes=--5", 10, {}, Kind::Invalid},
      {"negative start", "bytes=-1-5", 10, {}, Kind::Invalid},
      {"plus sign", "bytes=0-+5", 10, {}, Kind::Invalid},
      {"overflow", "bytes=99999999999999999999-", 10, {}, Kind::Invalid},
      {"nothing listed", "bytes=", 10, {}, Kind::Invalid},
      {"bad element spoils the list", "bytes=0-1,x", 10, {}, Kind::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = fileserver::parseRange(c.header, c.size);
    if (c.wantError) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().kind, *c.wantError);
    } else {
      // The message is only built when the assertion fails, so error() is not called on a result
      // that holds a value.
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(CoalesceRanges, Cases) {
  struct Case {
    std::string name;
    std::vector<ByteRange> in, want;
  };
  // Touching counts as overlapping: {0, 4} ends at 4, where {4, 2} starts, which gives {0, 6}. The
  // caller's order survives only when nothing was merged; in the last row {8, 1} came first but
  // ends up behind {0, 3}.
  const std::vector<Case> cases = {
      {"disjoint keep their order", {{5, 2}, {0, 2}}, {{5, 2}, {0, 2}}},
      {"overlap merges", {{0, 5}, {3, 4}}, {{0, 7}}},
      {"contained", {{0, 10}, {2, 2}}, {{0, 10}}},
      {"touching merges", {{4, 2}, {0, 4}}, {{0, 6}}},
      {"merged set is sorted", {{8, 1}, {0, 2}, {1, 2}}, {{0, 3}, {8, 1}}},
  };
  for (const Case& c : cases) EXPECT_EQ(fileserver::coalesceRanges(c.in), c.want) << c.name;
}

TEST(Mime, BuiltInTableAndHostFiles) {
  struct Case {
    std::string ext, want;
  };
  // Extensions include the dot and are matched without regard to case. An unknown or empty
  // extension yields an empty string rather than a default type.
  const std::vector<Case> cases = {
      {".css", "text/css; charset=utf-8"},
      {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"},
      {".html", "text/html; charset=utf-8"},
      {".jpeg", "image/jpeg"},
      {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".pdf", "application/pdf"},
      {".png", "image/png"},
      {".svg", "image/svg+xml"},
      {".wasm", "application/wasm"},
      {".webp", "image/webp"},
      {".xml", "text/xml; charset=utf-8"},
      {".HTML", "text/html; charset=utf-8"},
      {"", ""},
      {".no-such-extension", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeByExtension(c.ext), c.want) << c.ext;
}

TEST(Mime, ParsesMimeTypesFiles) {
  // Covers tabs, a CRLF line end and a comment after the entries. A type without extensions adds
  // nothing, and a line whose first word has no slash is skipped.
  auto got = ParseMimeTypes(
      "# comment line\n"
      "text/plain\t\ttxt text\r\n"
      "application/x-thing  thing # trailing comment\n"
      "application/no-extensions\n"
      "\n"
      "notatype   xyz\n"
      "image/X-Odd .ODD\n");
  // One pair for each extension, in file order. Extensions gain a dot if they lack one and are
  // lowercased, while the type keeps its case, as image/X-Odd shows.
  const std::vector<std::pair<std::string, std::string>> want = {
      {".txt", "text/plain"},
      {".text", "text/plain"},
      {".thing", "application/x-thing"},
      {".odd", "image/X-Odd"},
  };
  EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace tessera::platform::http
