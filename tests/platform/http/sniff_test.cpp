/*
 * Checks the content type guessed from the first bytes of a body, first by a table of known
 * beginnings and then at the limit of how far the guess looks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/http/sniff.hpp"

namespace http = tessera::platform::http;

namespace {

TEST(DetectContentType, Table) {
  struct Case {
    std::string name, data, want;
  };
  // Leading blanks and letter case don't matter for HTML tags. JSON has no type of its own here
  // and counts as text. The binary row states its length because its first byte is zero.
  const std::vector<Case> cases = {
      {"empty", "", "text/plain; charset=utf-8"},
      {"html", "<!DOCTYPE HTML><p>x", "text/html; charset=utf-8"},
      {"html after blanks, any case", " \t\r\n<HtMl>", "text/html; charset=utf-8"},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"png", "\x89PNG\x0D\x0A\x1A\x0A....", "image/png"},
      {"gif", "GIF89a...", "image/gif"},
      {"jpeg", "\xFF\xD8\xFF\xE0", "image/jpeg"},
      {"gzip", "\x1F\x8B\x08", "application/x-gzip"},
      {"zip", "PK\x03\x04", "application/zip"},
      {"json is text", "{\"a\":1}", "text/plain; charset=utf-8"},
      {"utf-8 bom", "\xEF\xBB\xBFhello", "text/plain; charset=utf-8"},
      {"binary", std::string("\x00\x01\x02\x03", 4), "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(http::DetectContentType(c.data), c.want) << c.name;
}

TEST(DetectContentType, LooksAtTheFirst512BytesOnly) {
  std::string text(512, 'a');
  // The zero bytes start at index 512, just past the part examined, so the body still counts as
  // text. In the next check the zero byte is at index 511, the last one examined, and makes it
  // binary.
  EXPECT_EQ(http::DetectContentType(text + std::string(10, '\0')), "text/plain; charset=utf-8");
  EXPECT_EQ(http::DetectContentType(std::string(511, 'a') + std::string(1, '\0')), "application/octet-stream");
}

}  // namespace
