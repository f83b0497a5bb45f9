/*
 * Runs the file server against a real temporary directory and compares status, headers and body.
 * Most tests share a fixture that builds a small tree, creates one server over it and sends each
 * request into a new recorder. A large table covers redirects, content types, ranges and
 * conditional requests; separate tests cover listings, multipart answers and headers set by an
 * outer handler. The last ones change files between requests and expect the next answer to follow
 * the disk.
 */
#include "platform/http/fileserver.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/http/fileserver_testdir.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"

namespace tessera::platform::http {
namespace {

using testing::kFileTimeText;
using Headers = std::vector<std::pair<std::string, std::string>>;

// These two lie on either side of kFileTimeText, the time that the tests expect for the files. The
// conditional rows rely on that order: a file is newer than kEarlier and older than kLater.
constexpr const char* kEarlier = "Mon, 01 Jan 2024 00:00:00 GMT";
constexpr const char* kLater = "Wed, 03 Jan 2024 00:00:00 GMT";
// Marks a header that must be missing. It is compared as text with a std::string, so no header can
// be expected to have this very value.
constexpr const char* kAbsent = "<absent>";

class FileServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.File("index.html", "<html>app</html>");
    tree_.File("main.css", "body{}");
    tree_.File("digits.txt", "0123456789");
    tree_.File("notes.zzz", "hello world");
    tree_.File("empty.txt", "");
    tree_.File("docs/index.html", "docs index");
    // The hex escape ends before the P, which is not a hex digit, so this is one byte followed by
    // three letters.
    tree_.File("assets/b.png", "\x89PNG");
    tree_.File("assets/a b.css", "x");
    // Holds characters that need escaping both in a link and in HTML; the listing test depends on
    // this name.
    tree_.File("assets/<x>&.txt", "x");
    tree_.Dir("assets/sub");
    // These two names test redirects: a question mark would start a query and a colon could be
    // taken for the end of a scheme.
    tree_.Dir("a?b");
    tree_.Dir("x:y");
    // Adding an entry changes a directory's own time, so the directories are touched only after
    // their contents exist. The listing's Last-Modified and its 304 row depend on this.
    tree_.Touch("assets");
    tree_.Touch("docs");
    server_ = FileServer(Dir(tree_.Root()));
  }

  // Sends one request through the shared server and returns what was recorded. Headers are set,
  // not added, so a name given twice keeps its last value. A new recorder for each call keeps
  // answers apart.
  ResponseRecorder Do(const std::string& method, const std::string& target, const Headers& headers = {}) {
    Request r = NewRequest(method, target);
    for (const auto& [k, v] : headers) r.Header.Set(k, v);
    ResponseRecorder w;
    server_(w, r);
    return w;
  }

  testing::TempTree tree_;
  Handler server_;
};

struct Case {
  std::string name;
  std::string method;
  std::string target;
  Headers request;
  int wantCode;
  // Without a value the body is not checked, as with redirects, whose text doesn't matter here. An
  // empty string is a real expectation: the body has to be empty.
  std::optional<std::string> wantBody;
  Headers wantHeaders;  // value kAbsent: the header must be missing
};

// Redirects are relative to the requested path. "/main.css/" counts as a directory, so
// "../main.css" leads back to "/main.css", while "/assets" only needs its last segment with a
// slash. "/x:y" gets a leading "./" because "x:y/" on its own would read as a URL with scheme x.
// The query is carried over in each case.
TEST_F(FileServerTest, Table) {
  const std::vector<Case> cases = {
      {"root serves index.html",
       "GET",
       "/",
       {},
       200,
       "<html>app</html>",
       {{"Content-Type", "text/html; charset=utf-8"},
        {"Last-Modified", kFileTimeText},
        {"Content-Length", "16"},
        {"Accept-Ranges", "bytes"}}},
      {"index.html redirects to ./", "GET", "/index.html", {}, 301, std::nullopt, {{"Location", "./"}}},
      {"index.html redirect keeps the query",
       "GET",
       "/index.html?a=1&b=2",
       {},
       301,
       std::nullopt,
       {{"Location", "./?a=1&b=2"}}},
      {"nested index.html redirects", "GET", "/docs/index.html", {}, 301, std::nullopt, {{"Location", "./"}}},
      {"directory without slash", "GET", "/assets", {}, 301, std::nullopt, {{"Location", "assets/"}}},
      {"directory redirect keeps the query",
       "GET",
       "/assets?q=2",
       {},
       301,
       std::nullopt,
       {{"Location", "assets/?q=2"}}},
      {"directory redirect escapes the name",
       "GET",
       "/a%3Fb",
       {},
       301,
       std::nullopt,
       {{"Location", "a%3Fb/"}}},
      {"directory redirect guards a colon", "GET", "/x:y", {}, 301, std::nullopt, {{"Location", "./x:y/"}}},
      {"file with slash", "GET", "/main.css/", {}, 301, std::nullopt, {{"Location", "../main.css"}}},
      {"file with slash keeps the query",
       "GET",
       "/main.css/?v=3",
       {},
       301,
       std::nullopt,
       {{"Location", "../main.css?v=3"}}},
      {"directory index",
       "GET",
       "/docs/",
       {},
       200,
       "docs index",
       {{"Content-Type", "text/html; charset=utf-8"}}},
      {"css type from the table",
       "GET",
       "/main.css",
       {},
       200,
       "body{}",
       {{"Content-Type", "text/css; charset=utf-8"}, {"Content-Length", "6"}}},
      {"unknown extension is sniffed",
       "GET",
       "/notes.zzz",
       {},
       200,
       "hello world",
       {{"Content-Type", "text/plain; charset=utf-8"}}},
      {"missing file",
       "GET",
       "/missing",
       {},
       404,
       "404 page not found\n",
       {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}}},
      {"path below a file", "GET", "/main.css/x", {}, 404, "404 page not found\n", {}},
      {"empty file", "GET", "/empty.txt", {}, 200, "", {{"Content-Length", "0"}}},
      {"head has length and no body", "HEAD", "/main.css", {}, 200, "", {{"Content-Length", "6"}}},

      {"one range",
       "GET",
       "/digits.txt",
       {{"Range", "bytes=2-4"}},
       206,
       "234",
       {{"Content-Range", "bytes 2-4/10"},
        {"Content-Length", "3"},
        {"Content-Type", "text/plain; charset=utf-8"}}},
      {"suffix range",
       "GET",
       "/digits.txt",
       {{"Range", "bytes=-3"}},
       206,
       "789",
       {{"Content-Range", "bytes 7-9/10"}}},
      {"open range",
       "GET",
       "/digits.txt",
       {{"Range", "bytes=7-"}},
       206,
       "789",
       {{"Content-Range", "bytes 7-9/10"}}},
      {"range end past the size",
       "GET",
       "/digits.txt",
       {{"Range", "bytes=5-100"}},
       206,
       "56789",
       {{"Content-Range", "bytes 5-9/10"}}},
      {"suffix longer than the file",
       "GET",
       "/digits.txt",
       {{"Range", "bytes=-50"}},
       206,
       "0123456789",
       {{"Content-Range", "bytes 0-9/10"}}},
      {"range with blanks", "GET", "/digits.txt", {{"Range", "bytes= 1-2 "}}, 206, "12", {}},
      {"start past the end",
       "GET",
       "/digits.txt",
       {{"Range", "bytes=10-"}},
       416,
       std::nullopt,
       {{"Content-Range", "bytes */10"}, {"Content-Type", "text/plain; charset=utf-8"}}},
      {"zero-length suffix",
       "GET",
       "/digits.txt",
       {{"Range", "bytes=-0"}},
       416,
       std::nullopt,
       {{"Content-Range", "bytes */10"}}},
      {"range of an empty file",
       "GET",
       "/empty.txt",
       {{"Range", "bytes=0-"}},
       416,
       std::nullopt,
       {{"Content-Range", "bytes */0"}}},
      {"unsatisfiable range beside a good one",
       "GET",
       "/digits.txt",
       {{"Range", "bytes=20-30,1-1"}},
       206,
       "1",
       {{"Content-Range", "bytes 1-1/10"}}},
      {"malformed range is ignored",
       "GET",
       "/digits.txt",
       {{"Range", "bytes=abc"}},
       200,
       "0123456789",
       {{"Content-Range", kAbsent}}},
      {"reversed range is ignored", "GET", "/digits.txt", {{"Range", "bytes=5-2"}}, 200, "0123456789", {}},
      {"signed position is ignored", "GET", "/digits.txt", {{"Range", "bytes=+1-2"}}, 200, "0123456789", {}},
      {"other unit is ignored", "GET", "/digits.txt", {{"Range", "items=0-1"}}, 200, "0123456789", {}},
      {"overlapping ranges are merged",
       "GET",
       "/digits.txt",
       {{"Range", "bytes=0-1,1-3"}},
       206,
       "0123",
       {{"Content-Range", "bytes 0-3/10"}}},
      {"touching ranges are merged",
       "GET",
       "/digits.txt",
       {{"Range", "bytes=4-5,0-3"}},
       206,
       "012345",
       {{"Content-Range", "bytes 0-5/10"}}},
      {"range on head",
       "HEAD",
       "/digits.txt",
       {{"Range", "bytes=0-3"}},
       206,
       "",
       {{"Content-Length", "4"}, {"Content-Range", "bytes 0-3/10"}}},

      {"if-modified-since equal",
       "GET",
       "/main.css",
       {{"If-Modified-Since", kFileTimeText}},
       304,
       "",
       {{"Last-Modified", kFileTimeText}, {"Content-Type", kAbsent}, {"Content-Length", kAbsent}}},
      {"if-modified-since later", "GET", "/main.css", {{"If-Modified-Since", kLater}}, 304, "", {}},
      {"if-modified-since earlier", "GET", "/main.css", {{"If-Modified-Since", kEarlier}}, 200, "body{}", {}},
      {"if-modified-since unreadable",
       "GET",
       "/main.css",
       {{"If-Modified-Since", "yesterday"}},
       200,
       "body{}",
       {}},
      {"if-modified-since ignored on post",
       "POST",
       "/main.css",
       {{"If-Modified-Since", kFileTimeText}},
       200,
       "body{}",
       {}},
      {"if-unmodified-since earlier", "GET", "/main.css", {{"If-Unmodified-Since", kEarlier}}, 412, "", {}},
      {"if-unmodified-since equal",
       "GET",
       "/main.css",
       {{"If-Unmodified-Since", kFileTimeText}},
       200,
       "body{}",
       {}},
      {"if-match star", "GET", "/main.css", {{"If-Match", "*"}}, 200, "body{}", {}},
      {"if-match without etag", "GET", "/main.css", {{"If-Match", "\"v1\""}}, 412, "", {}},
      {"if-match beats if-unmodified-since",
       "GET",
       "/main.css",
       {{"If-Match", "*"}, {"If-Unmodified-Since", kEarlier}},
       200,
       "body{}",
       {}},
      {"if-none-match star", "GET", "/main.css", {{"If-None-Match", "*"}}, 304, "", {}},
      {"if-none-match star on put", "PUT", "/main.css", {{"If-None-Match", "*"}}, 412, "", {}},
      {"if-none-match other tag", "GET", "/main.css", {{"If-None-Match", "\"v1\""}}, 200, "body{}", {}},
      {"if-none-match beats if-modified-since",
       "GET",
       "/main.css",
       {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", kFileTimeText}},
       200,
       "body{}",
       {}},
      {"if-range date equal",
       "GET",
       "/digits.txt",
       {{"Range", "bytes=0-1"}, {"If-Range", kFileTimeText}},
       206,
       "01",
       {}},
      {"if-range date older",
       "GET",
       "/digits.txt",
       {{"Range", "bytes=0-1"}, {"If-Range", kEarlier}},
       200,
       "0123456789",
       {}},
      {"if-range etag without etag",
       "GET",
       "/digits.txt",
       {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}},
       200,
       "0123456789",
       {}},

      {"listing if-modified-since", "GET", "/assets/", {{"If-Modified-Since", kFileTimeText}}, 304, "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ResponseRecorder w = Do(c.method, c.target, c.request);
    EXPECT_EQ(w.Code, c.wantCode);
    if (c.wantBody) {
      EXPECT_EQ(w.Body, *c.wantBody);
    }
    // Only the headers named in the row are checked; others may be present without failing it.
    for (const auto& [k, v] : c.wantHeaders) {
      if (v == kAbsent) {
        // Tested with Has, so that a header sent with an empty value still counts as present.
        EXPECT_FALSE(w.SentHeader.Has(k)) << k << ": " << w.SentHeader.Get(k);
      } else {
        EXPECT_EQ(w.SentHeader.Get(k), v) << k;
      }
    }
  }
}

TEST_F(FileServerTest, ListingIsSortedEscapedAndDated) {
  ResponseRecorder w = Do("GET", "/assets/");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.SentHeader.Get("Last-Modified"), kFileTimeText);
  EXPECT_EQ(w.SentHeader.Get("Content-Length"), std::to_string(w.Body.size()));
  // Names are in byte order, so "<" comes before the letters. A link is percent-encoded first and
  // then escaped for HTML: in "<x>&.txt" the brackets become %3C and %3E, while the ampersand is
  // left by the first step and becomes &amp; in the second. The visible text is only escaped for
  // HTML. A directory gets a slash in both places.
  EXPECT_EQ(w.Body,
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n"
            "<a href=\"%3Cx%3E&amp;.txt\">&lt;x&gt;&amp;.txt</a>\n"
            "<a href=\"a%20b.css\">a b.css</a>\n"
            "<a href=\"b.png\">b.png</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "</pre>\n");

  ResponseRecorder head = Do("HEAD", "/assets/");
  EXPECT_EQ(head.Code, 200);
  EXPECT_EQ(head.Body, "");
  // HEAD has to report the length of the listing that GET would send, so the page must be worked
  // out even though no body goes out.
  EXPECT_EQ(head.SentHeader.Get("Content-Length"), std::to_string(w.Body.size()));
}

TEST_F(FileServerTest, SeveralRangesAreMultipart) {
  // The file has ten bytes, so the suffix -2 is bytes 8-9. It doesn't touch byte 0, and two
  // separate ranges remain.
  ResponseRecorder w = Do("GET", "/digits.txt", {{"Range", "bytes=0-0,-2"}});
  ASSERT_EQ(w.Code, 206);
  std::string ctype = w.SentHeader.Get("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(ctype.starts_with(prefix)) << ctype;
  // The boundary is chosen by the server, so the test takes it from the Content-Type and builds
  // the expected body around it. The assertions above are fatal because nothing below makes sense
  // without it.
  std::string b = ctype.substr(prefix.size());
  EXPECT_FALSE(b.empty());
  // With several ranges, Content-Range belongs to the head of each part and not to the answer
  // itself.
  EXPECT_FALSE(w.SentHeader.Has("Content-Range"));
  EXPECT_EQ(w.Body,
            "--" + b + "\r\nContent-Range: bytes 0-0/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n0" +
                "\r\n--" + b +
                "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n89" +
                "\r\n--" + b + "--\r\n");
  // The length covers the part heads, the line breaks and the closing boundary as well as the
  // three bytes of content.
  EXPECT_EQ(w.SentHeader.Get("Content-Length"), std::to_string(w.Body.size()));

  ResponseRecorder head = Do("HEAD", "/digits.txt", {{"Range", "bytes=0-0,-2"}});
  EXPECT_EQ(head.Code, 206);
  EXPECT_EQ(head.Body, "");
  // This is a separate request that may get another boundary, so the lengths agree only if
  // boundaries have a fixed length.
  EXPECT_EQ(head.SentHeader.Get("Content-Length"), std::to_string(w.Body.size()));
}

TEST_F(FileServerTest, FloodOfRangesServesTheWholeFile) {
  std::string ranges = "bytes=";
  // Builds 0-0, 1-1 up to 9-9 twenty times over. Merged, these 200 ranges would come down to the
  // single range 0-9.
  for (int i = 0; i < 200; ++i) {
    if (i) ranges += ',';
    ranges += std::to_string(i % 10) + "-" + std::to_string(i % 10);
  }
  // Mostly overlapping: merged into one.
  ResponseRecorder merged = Do("GET", "/digits.txt", {{"Range", "bytes=0-0,2-2,4-4,0-9"}});
  // The four ranges add up to 13 bytes of a 10-byte file and are still answered as a range, so
  // asking for more bytes than the file has is not in itself a reason to ignore the header.
  EXPECT_EQ(merged.Code, 206);
  EXPECT_EQ(merged.Body, "0123456789");

  ResponseRecorder flood = Do("GET", "/digits.txt", {{"Range", ranges}});
  // If the list had been merged first, this would be a 206 for bytes 0-9 like the answer above. A
  // plain 200 shows that such a list is given up as a whole.
  EXPECT_EQ(flood.Code, 200);
  EXPECT_EQ(flood.Body, "0123456789");
  EXPECT_FALSE(flood.SentHeader.Has("Content-Range"));
}

// An upstream handler that knows the representation's tag lets the
// validators compare against it.
TEST_F(FileServerTest, ValidatorsUseAnUpstreamETag) {
  // Wraps the fixture's server and sets the tag before passing the request on. The order matters,
  // since the server can only compare against a tag that is already in the response header.
  Handler tagged = [this](ResponseWriter& w, Request& r) {
    w.Header().Set("Etag", "\"v1\"");
    server_(w, r);
  };
  struct TagCase {
    std::string name;
    Headers request;
    int wantCode;
    std::string wantBody;
  };
  // If-None-Match compares weakly, so W/"v1" matches the tag "v1" and gives 304. If-Match compares
  // strongly, so the same weak form gives 412. If-Range with another tag drops the range and sends
  // the whole file.
  const std::vector<TagCase> cases = {
      {"if-none-match same tag", {{"If-None-Match", "\"v1\""}}, 304, ""},
      {"if-none-match weak form", {{"If-None-Match", "W/\"v1\""}}, 304, ""},
      {"if-none-match in a list", {{"If-None-Match", "\"a\", \"v1\""}}, 304, ""},
      {"if-none-match other", {{"If-None-Match", "\"v2\""}}, 200, "0123456789"},
      {"if-match same tag", {{"If-Match", "\"v1\""}}, 200, "0123456789"},
      {"if-match weak tag never matches", {{"If-Match", "W/\"v1\""}}, 412, ""},
      {"if-range same tag", {{"Range", "bytes=1-2"}, {"If-Range", "\"v1\""}}, 206, "12"},
      {"if-range other tag", {{"Range", "bytes=1-2"}, {"If-Range", "\"v2\""}}, 200, "0123456789"},
  };
  for (const TagCase& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = NewRequest("GET", "/digits.txt");
    for (const auto& [k, v] : c.request) r.Header.Set(k, v);
    ResponseRecorder w;
    tagged(w, r);
    EXPECT_EQ(w.Code, c.wantCode);
    EXPECT_EQ(w.Body, c.wantBody);
    if (c.wantCode == 304) {
      // With a tag in the answer, a 304 leaves out Last-Modified; the 304 without a tag in the
      // table above does carry it.
      EXPECT_FALSE(w.SentHeader.Has("Last-Modified"));
    }
  }
}

TEST_F(FileServerTest, PathWithoutLeadingSlash) {
  Request r = NewRequest("GET", "/");
  // Overwritten after the request is built, so that the server itself meets a path without the
  // slash. It has to find the same file as "/main.css".
  r.Url.Path = "main.css";
  ResponseRecorder w;
  server_(w, r);
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, "body{}");
}

TEST_F(FileServerTest, UpstreamContentTypeIsKept) {
  Handler typed = [this](ResponseWriter& w, Request& r) {
    // The extension .css would give text/css, so the custom value only survives if the server
    // leaves a type that is already set alone.
    w.Header().Set("Content-Type", "application/x-custom");
    server_(w, r);
  };
  Request r = NewRequest("GET", "/main.css");
  ResponseRecorder w;
  typed(w, r);
  EXPECT_EQ(w.SentHeader.Get("Content-Type"), "application/x-custom");
}

// Whatever changed on disk since the last request, the next one is served
// from the files as they are now: rewritten in place with the same time,
// replaced, the whole directory swapped or reached through a link.
TEST(FileServerChanges, EachRequestSeesTheFilesAsTheyAreNow) {
  testing::TempTree tree;
  tree.File("site/index.html", "one");
  // One server answers all the steps, so anything it kept from an earlier request would show up as
  // an outdated answer. It is bound to the path of "site", whatever directory or link has that
  // name at the time.
  const Handler server = FileServer(Dir(tree.Path("site")));
  // Both names are relative to the temporary tree.
  auto rename = [&](const std::string& from, const std::string& to) {
    std::filesystem::rename(tree.Path(from), tree.Path(to));
  };
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string target;
    int wantCode;
    std::string wantBody;  // empty: not compared
  };
  // The steps build on each other and can't be reordered. After the fifth, "site" is a link to
  // "other", which is why the last two change files under "other" and still request them through
  // the same server. The second step also changes the length, so a remembered size would cut the
  // new text short.
  const std::vector<Step> steps = {
      {"first", [] {}, "/", 200, "one"},
      {"rewritten in place, same time", [&] { tree.File("site/index.html", "two, longer"); }, "/", 200,
       "two, longer"},
      {"replaced by a rename",
       [&] {
         // The new text is written under another name and then moved over the old one, so the path
         // leads to a different file and not to the old one with new content.
         tree.File("site/next.html", "three");
         rename("site/next.html", "site/index.html");
       },
       "/", 200, "three"},
      {"directory swapped",
       [&] {
         tree.File("next/index.html", "four");
         // The old directory has to move away first, because a directory can't be renamed onto one
         // that still has files in it.
         rename("site", "old");
         rename("next", "site");
       },
       "/", 200, "four"},
      {"directory reached through a link",
       [&] {
         tree.File("other/index.html", "five");
         // Frees the name "site" so that the link can be created under it.
         rename("site", "gone");
         tree.Link("other", "site");
       },
       "/", 200, "five"},
      {"index removed: the listing", [&] { std::filesystem::remove(tree.Path("other/index.html")); }, "/", 200,
       "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n</pre>\n"},
      {"file added", [&] { tree.File("other/later.txt", "six"); }, "/later.txt", 200, "six"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    // Runs just before the request and not while the table is built, so each change meets the disk
    // as the previous step left it.
    s.change();
    Request r = NewRequest("GET", s.target);
    ResponseRecorder w;
    server(w, r);
    EXPECT_EQ(w.Code, s.wantCode);
    if (!s.wantBody.empty()) {
      EXPECT_EQ(w.Body, s.wantBody);
      // Checked along with the body, since a length remembered from before the change would
      // disagree with the new content.
      EXPECT_EQ(w.SentHeader.Get("Content-Length"), std::to_string(s.wantBody.size()));
    }
  }
}

TEST_F(FileServerTest, ChangesShowOnTheNextRequest) {
  // Asks for the file before it exists; the server must not remember the 404 once the file has
  // been created.
  EXPECT_EQ(Do("GET", "/later.txt").Code, 404);
  tree_.File("later.txt", "now here");
  ResponseRecorder w = Do("GET", "/later.txt");
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.Body, "now here");
}

}  // namespace
}  // namespace tessera::platform::http
