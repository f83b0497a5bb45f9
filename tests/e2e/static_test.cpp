/*
 * Checks how the debug server answers for files, directories, client routes, ranges and
 * conditional requests, over both HTTP/1.1 and HTTP/2. The suite starts one server, writes known
 * files into its directory and shares both through static pointers until the suite ends. Fetch
 * goes through libcurl and returns a parsed Response, while Curl runs the command-line tool in a
 * shell and returns its raw output. The tests only read the shared state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "e2e/support.hpp"

namespace tessera::e2e {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Values are compared byte for byte, so the space before the semicolon that follows script-src is
// part of the expected policy.
const Headers kSecurityHeaders = {
    {"strict-transport-security", "max-age=63072000"},
    {"content-security-policy",
     "default-src *.localhost:* 'self'; img-src *.localhost:* blob: 'self'; script-src 'self' *.localhost:* "
     "; "
     "style-src 'self' 'unsafe-inline'; frame-src *.localhost:*; frame-ancestors *.localhost:*"},
    {"x-xss-protection", "1; mode=block"},
    {"referrer-policy", "strict-origin"},
    {"x-content-type-options", "nosniff"},
};

// One debug-mode server for the whole suite, with a few files of our own
// beside the application.
class StaticE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new DebugServer(std::map<std::string, std::string>{{"HOSTNAME", "localhost"}});
    // Written after the server is already up, so the tests need it to find files on disk at
    // request time. Each digit equals its own offset, which makes a range easy to check: bytes 3-5
    // are "345".
    server_->dir.Write("web/digits.txt", "0123456789");
    server_->dir.Write("web/assets/site.css", "body{}");
    big_ = new std::string(5 << 20, '\0');
    // The pattern repeats every 251 bytes, which does not divide a power-of-two block size. Blocks
    // of 4096 bytes that changed places would therefore show up as a mismatch, not only as a wrong
    // length.
    for (std::size_t i = 0; i < big_->size(); ++i) (*big_)[i] = static_cast<char>(i * 7 % 251);
    server_->dir.Write("web/big.bin", *big_);
  }
  static void TearDownTestSuite() {
    delete server_;
    delete big_;
  }

  static Response Fetch(const std::string& path, Proto proto, Headers headers = {},
                        std::string method = "GET") {
    Request req;
    req.method = std::move(method);
    req.path = path;
    req.proto = proto;
    req.headers = std::move(headers);
    return Do(server_->port, req);
  }

  // Runs the curl command line against the server and returns its standard output.
  static std::string Curl(const std::string& args) {
    // The arguments reach a shell unescaped, so callers must quote anything with spaces or braces.
    // Errors are discarded, so a failed transfer shows only as missing or unexpected output.
    std::string port = std::to_string(server_->port);
    return Output("curl -sk --max-time 20 --resolve localhost:" + port + ":127.0.0.1 " + args + " 2>/dev/null");
  }
  static std::string Url(const std::string& path) {
    return "https://localhost:" + std::to_string(server_->port) + path;
  }

  static DebugServer* server_;
  static std::string* big_;
};

DebugServer* StaticE2E::server_ = nullptr;
std::string* StaticE2E::big_ = nullptr;

TEST_F(StaticE2E, EveryAnswerCarriesTheHeaders) {
  const std::string index = server_->dir.Read("web/index.html");
  Response first = Fetch("/digits.txt", Proto::Http1);
  ASSERT_EQ(first.status, 200) << first.error;
  // The time depends on when the file was written, so the 304 case has to take it from a real
  // answer. An empty value would send a blank If-Modified-Since and fail later with a less obvious
  // message.
  const std::string lastModified = first.Header("last-modified").value_or("");
  ASSERT_FALSE(lastModified.empty());

  struct Case {
    std::string name;
    std::string path;
    Headers request;
    long wantStatus;
    Headers wantHeaders;
    // No value means the body is not compared; an empty string demands an empty body, as for the
    // 304.
    std::optional<std::string> wantBody;
  };
  // Redirect targets are relative to the requested path: "../42" from /users/42/ leads to
  // /users/42, and "./?x=1" from /index.html keeps the query. The file has ten bytes, offsets 0 to
  // 9, so a range starting at 10 cannot be satisfied.
  const std::vector<Case> cases = {
      {"application", "/", {}, 200, {{"content-type", "text/html; charset=utf-8"}}, index},
      {"client route", "/users/42", {}, 200, {{"content-type", "text/html; charset=utf-8"}}, index},
      {"client route with slash", "/users/42/", {}, 301, {{"location", "../42"}}, std::nullopt},
      {"index.html", "/index.html?x=1", {}, 301, {{"location", "./?x=1"}}, std::nullopt},
      {"directory", "/assets", {}, 301, {{"location", "assets/"}}, std::nullopt},
      {"listing", "/assets/", {}, 200, {{"content-type", "text/html; charset=utf-8"}}, std::nullopt},
      {"file", "/assets/site.css", {}, 200, {{"content-type", "text/css; charset=utf-8"}}, "body{}"},
      {"missing script",
       "/nope.js",
       {},
       404,
       {{"content-type", "text/plain; charset=utf-8"}},
       "404 page not found\n"},
      {"range",
       "/digits.txt",
       {{"Range", "bytes=3-5"}},
       206,
       {{"content-range", "bytes 3-5/10"}, {"content-length", "3"}},
       "345"},
      {"unsatisfiable range",
       "/digits.txt",
       {{"Range", "bytes=10-"}},
       416,
       {{"content-range", "bytes */10"}},
       std::nullopt},
      {"not modified", "/digits.txt", {{"If-Modified-Since", lastModified}}, 304, {}, ""},
      {"precondition failed",
       "/digits.txt",
       {{"If-Unmodified-Since", "Mon, 01 Jan 2001 00:00:00 GMT"}},
       412,
       {},
       std::nullopt},
  };
  for (Proto proto : {Proto::Http1, Proto::Http2}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(ProtoName(proto) + " " + c.name);
      Response r = Fetch(c.path, proto, c.request);
      // A wrong status ends the whole test, since the checks below would only repeat the failure;
      // those let the remaining cases run.
      ASSERT_EQ(r.status, c.wantStatus) << r.error << r.body;
      EXPECT_EQ(r.httpVersion, proto == Proto::Http2 ? "2" : "1.1");
      // Comparing with a one-element list also fails when a header is sent twice.
      for (const auto& [k, v] : kSecurityHeaders) EXPECT_EQ(r.Headers(k), std::vector<std::string>{v}) << k;
      EXPECT_EQ(r.Header("cache-control"), "no-store, must-revalidate");
      for (const auto& [k, v] : c.wantHeaders) EXPECT_EQ(r.Header(k), v) << k;
      if (c.wantBody) {
        EXPECT_EQ(r.body, *c.wantBody);
      }
    }
  }
}

TEST_F(StaticE2E, LargeFileStreamsWhole) {
  for (Proto proto : {Proto::Http1, Proto::Http2}) {
    SCOPED_TRACE(ProtoName(proto));
    Response r = Fetch("/big.bin", proto);
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.Header("content-length"), std::to_string(big_->size()));
    EXPECT_EQ(r.body.size(), big_->size());
    // A plain comparison keeps a failure from printing both 5 MiB strings.
    EXPECT_TRUE(r.body == *big_);

    // A suffix range counts from the end: of 5242880 bytes it asks for offsets 5142880 to 5242879.
    Response tail = Fetch("/big.bin", proto, {{"Range", "bytes=-100000"}});
    ASSERT_EQ(tail.status, 206);
    EXPECT_TRUE(tail.body == big_->substr(big_->size() - 100000));
  }
}

TEST_F(StaticE2E, HeadHasLengthWithoutBody) {
  for (Proto proto : {Proto::Http1, Proto::Http2}) {
    SCOPED_TRACE(ProtoName(proto));
    Response r = Fetch("/digits.txt", proto, {}, "HEAD");
    ASSERT_EQ(r.status, 200) << r.error;
    // HEAD must announce the length that a GET would deliver, although no body follows.
    EXPECT_EQ(r.Header("content-length"), "10");
    EXPECT_EQ(r.Header("accept-ranges"), "bytes");
    EXPECT_EQ(r.body, "");
  }
}

// The curl command line as a user would run it against the server.
TEST_F(StaticE2E, CurlRangesAndConditionals) {
  for (const std::string version : {"--http1.1", "--http2"}) {
    SCOPED_TRACE(version);
    EXPECT_EQ(Curl(version + " -r 2-4 " + Url("/digits.txt")), "234");
    // Here "-2" means the last two bytes, not offsets 0 to 2.
    EXPECT_EQ(Curl(version + " -r -2 " + Url("/digits.txt")), "89");
    EXPECT_EQ(Curl(version + " -o /dev/null -w '%{http_code}' -r 0-0 " + Url("/digits.txt")), "206");
    // -z with a date long past asks If-Modified-Since; with a leading '-' If-Unmodified-Since.
    EXPECT_EQ(Curl(version + " -w ' %{http_code}' -z 'Mon, 01 Jan 2001 00:00:00 GMT' " + Url("/digits.txt")),
              "0123456789 200");
    EXPECT_EQ(Curl(version + " -o /dev/null -w '%{http_code}' -z 'Fri, 01 Jan 2100 00:00:00 GMT' " +
                   Url("/digits.txt")),
              "304");
    EXPECT_EQ(Curl(version + " -o /dev/null -w '%{http_code}' -z '-Mon, 01 Jan 2001 00:00:00 GMT' " +
                   Url("/digits.txt")),
              "412");
    // "-D -" puts the response headers on standard output too, so the boundary can be found there.
    // The Content-Range lines belong to the parts inside the body, so their capitals stay the same
    // under HTTP/2.
    std::string multipart = Curl(version + " -D - -r 0-0,-1 " + Url("/digits.txt"));
    EXPECT_NE(multipart.find("multipart/byteranges; boundary="), std::string::npos) << multipart;
    EXPECT_NE(multipart.find("Content-Range: bytes 0-0/10"), std::string::npos) << multipart;
    EXPECT_NE(multipart.find("Content-Range: bytes 9-9/10"), std::string::npos) << multipart;
  }
}

}  // namespace
}  // namespace tessera::e2e
