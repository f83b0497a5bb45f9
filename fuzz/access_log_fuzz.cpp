// The access log's masking and line formats, fed with what clients send. A
// token planted in the query or the Referer never reaches a line; masking
// twice is masking once; a combined line is one line; a JSON line is one JSON
// object whose texts read back as sent (invalid UTF-8 replaced).

#include <boost/json.hpp>
#include <cstdint>
#include <string>

#include "check.hpp"
#include "obs/access_log.hpp"

namespace {

using tessera::obs::AccessRecord;

// Text the planted token can be told apart in: no separator of a query.
std::string tokenText(std::string_view s) {
  std::string out = "S3cr3t-";
  for (char c : s) {
    if (c != '&' && c != '#' && c != '\n') out += c;
  }
  return out;
}

bool validUtf8(std::string_view s) {
  boost::json::error_code ec;
  boost::json::parse("\"" + std::string(s) + "\"", ec);
  return !ec;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessera::fuzz::Input in(data, size);
  const uint8_t mode = in.Byte();
  const std::string a(in.Part('\0'));
  const std::string b(in.Part('\0'));
  const std::string c(in.Part('\0'));

  const std::string masked = tessera::obs::MaskQuery(a);
  FUZZ_CHECK(tessera::obs::MaskQuery(masked) == masked, "masking twice differs from masking once");
  FUZZ_CHECK(std::count(masked.begin(), masked.end(), '&') == std::count(a.begin(), a.end(), '&'),
             "masking changed the number of query members");

  AccessRecord r;
  r.remoteAddr = "192.0.2.1:443";
  r.method = b;
  r.path = c;
  r.proto = "HTTP/1.1";
  r.status = 200;
  r.userAgent = b;
  r.user = c;
  const std::string secret = tokenText(c);
  const bool plantable = a.find(secret) == std::string::npos && b.find(secret) == std::string::npos &&
                         c.find(secret) == std::string::npos;
  static constexpr const char* keys[] = {"token", "TOKEN", "%74oken", "tok%65n"};
  const std::string key = keys[(mode >> 1) % 4];
  const std::string query = (a.empty() ? "" : a + "&") + key + "=" + secret;
  // The record holds views: the texts it points at live as long as it does.
  const std::string target = c + "?" + query;
  const std::string referer = "https://host/p?" + query + "#frag";
  r.target = target;
  r.referer = referer;

  if (mode % 2 == 0) {
    const std::string line = tessera::obs::FormatCombined(r);
    FUZZ_CHECK(!line.empty() && line.back() == '\n' && line.find('\n') == line.size() - 1,
               "a combined entry is not one line");
    if (plantable) FUZZ_CHECK(line.find(secret) == std::string::npos, "the planted token reached the line");
    return 0;
  }
  const std::string line = tessera::obs::FormatJson(r);
  FUZZ_CHECK(line.find('\n') == line.size() - 1, "a JSON entry is not one line");
  boost::json::error_code ec;
  const boost::json::value v = boost::json::parse(line, ec);
  FUZZ_CHECK(!ec && v.is_object(), "a JSON entry does not parse");
  if (plantable) FUZZ_CHECK(line.find(secret) == std::string::npos, "the planted token reached the line");
  if (validUtf8(b)) FUZZ_CHECK(v.at("user_agent").as_string() == b, "the user agent did not read back");
  if (validUtf8(c)) FUZZ_CHECK(v.at("user").as_string() == c, "the user did not read back");
  return 0;
}
