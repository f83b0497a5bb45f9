#include "obs/access_log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <thread>

#include "obs/middleware.hpp"

namespace tessera::obs {
namespace {

namespace fs = std::filesystem;

TEST(MaskQuery, TokenMemberOnly) {
  struct Case {
    std::string in, want;
  };
  // The name is percent-decoded and compared without regard to case, but it is written back as it
  // came: "%74oken" decodes to "token" and still appears as "%74oken=***". A bare "token" gains
  // "=***". Names that merely contain the word are left alone, and so are empty members such as
  // the one in "a=1&&token=x".
  const std::vector<Case> cases = {
      {"", ""},
      {"token=abc", "token=***"},
      {"a=1&token=abc&b=2", "a=1&token=***&b=2"},
      {"token=a&token=b", "token=***&token=***"},
      {"TOKEN=abc", "TOKEN=***"},
      {"%74oken=abc", "%74oken=***"},
      {"tok%65n=abc", "tok%65n=***"},
      {"token", "token=***"},
      {"token=", "token=***"},
      {"tokens=abc&xtoken=1&x=token", "tokens=abc&xtoken=1&x=token"},
      {"a=1&&token=x", "a=1&&token=***"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskQuery(c.in), c.want) << c.in;
}

TEST(MaskURL, QueryTokenAndCredentials) {
  struct Case {
    std::string in, want;
  };
  // User name and password are removed from the authority, while host and port stay. Masking
  // covers the query and the fragment, including a query-like part inside the fragment as in
  // "#/share?token=abc&x=1". A path segment that reads "token=abc" is not a parameter and is kept.
  const std::vector<Case> cases = {
      {"", ""},
      {"https://h/p", "https://h/p"},
      {"https://h/p?token=abc#frag", "https://h/p?token=***#frag"},
      {"https://user:pass@h:8443/p?a=1&token=abc", "https://h:8443/p?a=1&token=***"},
      {"https://user:pass@h", "https://h"},
      {"/relative?token=abc", "/relative?token=***"},
      {"https://h/#/share?token=abc&x=1", "https://h/#/share?token=***&x=1"},
      {"https://h/p#token=abc", "https://h/p#token=***"},
      {"https://h/token=abc", "https://h/token=abc"},
  };
  for (const auto& c : cases) EXPECT_EQ(MaskURL(c.in), c.want) << c.in;
}

// One record full of awkward values, shared by both format tests. It has a bracketed IPv6 peer
// with a port, a decoded path beside the raw target, secrets in target and referer, and a user
// agent with quotes, control characters and a byte that is not valid UTF-8.
AccessRecord sample() {
  AccessRecord r;
  r.time = std::chrono::system_clock::from_time_t(1700000000) + std::chrono::milliseconds(42);
  r.remoteAddr = "[2001:db8::1]:4431";
  r.method = "GET";
  r.path = "/a b";
  r.target = "/a%20b?x=1&token=SECRET";
  r.proto = "HTTP/2.0";
  r.status = 404;
  r.bytes = 19;
  r.durationMs = 1.23456;
  r.user = "alice";
  r.userAgent = "agent \"quoted\"\n\x01 \xff";
  r.referer = "https://h/?token=SECRET";
  return r;
}

TEST(FormatCombined, FieldsEscapedAndMasked) {
  const std::string line = FormatCombined(sample());
  // The date is local time; only its shape is fixed here.
  const auto open = line.find('[');
  const auto close = line.find(']');
  ASSERT_NE(close, std::string::npos);
  // The client is written without brackets and port, so "[2001:db8::1]:4431" becomes
  // "2001:db8::1".
  EXPECT_EQ(line.substr(0, open), "2001:db8::1 - alice ");
  // Quotes inside a field get a backslash, and control or non-ASCII bytes become \x with two hex
  // digits, so a line break in a user agent cannot start a new log line. The duration 1.23456 is
  // rounded to three decimals, giving 1.235.
  EXPECT_EQ(line.substr(close),
            "] \"GET /a%20b?x=1&token=*** HTTP/2.0\" 404 19 \"https://h/?token=***\" "
            "\"agent \\\"quoted\\\"\\x0A\\x01 \\xFF\" HTTP/2.0 1.235\n");
  EXPECT_EQ(line.find("SECRET"), std::string::npos);
}

// Fields left at their defaults still take up their place in the line. User, byte count, referer
// and user agent turn into dashes, while the duration is printed as 0.000.
TEST(FormatCombined, EmptyFieldsAsDashes) {
  AccessRecord r;
  r.remoteAddr = "10.0.0.1:5";
  r.method = "HEAD";
  r.target = "/";
  r.proto = "HTTP/1.1";
  r.status = 200;
  const std::string line = FormatCombined(r);
  EXPECT_TRUE(line.starts_with("10.0.0.1 - - [")) << line;
  EXPECT_NE(line.find("] \"HEAD / HTTP/1.1\" 200 - \"-\" \"-\" HTTP/1.1 0.000\n"), std::string::npos) << line;
}

TEST(FormatJson, OneValidObjectPerLine) {
  const std::string line = FormatJson(sample());
  ASSERT_TRUE(line.ends_with("}\n"));
  // The first line break found must be the last character, so the one in the user agent has been
  // escaped and the record stays on one line.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  EXPECT_EQ(line.find("SECRET"), std::string::npos);
  boost::json::value v = boost::json::parse(line);
  const auto& o = v.as_object();
  // Unlike the combined form, the time is in UTC: 1700000000 seconds plus 42 ms gives this text in
  // any time zone.
  EXPECT_EQ(o.at("time").as_string(), "2023-11-14T22:13:20.042Z");
  EXPECT_EQ(o.at("client").as_string(), "2001:db8::1");
  EXPECT_EQ(o.at("method").as_string(), "GET");
  EXPECT_EQ(o.at("path").as_string(), "/a b");
  // The query comes from the raw target and is masked, while the path member above is the decoded
  // path.
  EXPECT_EQ(o.at("query").as_string(), "x=1&token=***");
  EXPECT_EQ(o.at("protocol").as_string(), "HTTP/2.0");
  EXPECT_EQ(o.at("status").as_int64(), 404);
  EXPECT_EQ(o.at("bytes").as_int64(), 19);
  EXPECT_NEAR(o.at("duration_ms").as_double(), 1.235, 1e-9);
  EXPECT_EQ(o.at("user").as_string(), "alice");
  // The invalid byte becomes U+FFFD; control characters are escaped by the encoder.
  EXPECT_EQ(o.at("user_agent").as_string(), "agent \"quoted\"\n\x01 \xEF\xBF\xBD");
  EXPECT_EQ(o.at("referer").as_string(), "https://h/?token=***");
}

// The numbers and the time written without a formatting library: rounding,
// zero padding, the dash for no body.
TEST(FormatLines, NumbersAndTimes) {
  struct Case {
    std::int64_t millisSinceEpoch;
    double durationMs;
    std::int64_t bytes;
    std::string combinedTail, jsonTime, jsonTail;
  };
  const std::vector<Case> cases = {
      {1700000000000, 0, 0, "404 - \"-\" \"-\" HTTP/1.1 0.000\n", "2023-11-14T22:13:20.000Z",
       "\"bytes\":0,\"duration_ms\":0.000,"},
      {1700000000999, 0.0004, 1, "404 1 \"-\" \"-\" HTTP/1.1 0.000\n", "2023-11-14T22:13:20.999Z",
       "\"bytes\":1,\"duration_ms\":0.000,"},
      {1700000001007, 2.9996, 1048576, "404 1048576 \"-\" \"-\" HTTP/1.1 3.000\n", "2023-11-14T22:13:21.007Z",
       "\"bytes\":1048576,\"duration_ms\":3.000,"},
      {1700000001070, 123456.78901, 9223372036854775807,
       "404 9223372036854775807 \"-\" \"-\" HTTP/1.1 123456.789\n", "2023-11-14T22:13:21.070Z",
       "\"bytes\":9223372036854775807,\"duration_ms\":123456.789,"},
  };
  for (const auto& c : cases) {
    AccessRecord r;
    r.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(c.millisSinceEpoch));
    r.remoteAddr = "10.0.0.1:5";
    r.method = "GET";
    r.target = "/";
    r.proto = "HTTP/1.1";
    r.status = 404;
    r.bytes = c.bytes;
    r.durationMs = c.durationMs;
    const std::string line = FormatCombined(r);
    EXPECT_TRUE(line.ends_with("\"GET / HTTP/1.1\" " + c.combinedTail)) << line;
    const std::string json = FormatJson(r);
    EXPECT_NE(json.find("\"time\":\"" + c.jsonTime + "\""), std::string::npos) << json;
    EXPECT_NE(json.find(c.jsonTail), std::string::npos) << json;
    EXPECT_NO_THROW(boost::json::parse(json)) << json;
  }
}

TEST(RouteGroup, ByPath) {
  // "/api" matches alone or followed by a slash, so "/apix" is static. The login paths match
  // exactly and by case, which makes both "/login" and "/Login/x" static.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/", "static"},     {"/index.html", "static"}, {"/apix", "static"},
      {"/api", "api"},     {"/api/", "api"},          {"/api/common/WhoAmI", "api"},
      {"/Login", "auth"},  {"/OAuth2Login", "auth"},  {"/OAuth2Callback", "auth"},
      {"/Logout", "auth"}, {"/login", "static"},      {"/Login/x", "static"},
  };
  for (const auto& [path, want] : cases) EXPECT_EQ(RouteGroup(path), want) << path;
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp overwrites the X characters in place, so this must be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/tessera-obs-XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  // Removes the directory with its contents. In the tests the TempDir is declared before the log,
  // so it is destroyed after it.
  ~TempDir() { fs::remove_all(path_); }
  [[nodiscard]] const fs::path& Path() const { return path_; }

 private:
  fs::path path_;
};

// A file that does not exist reads as an empty string, which lets the polling loop below call this
// without a check of its own.
std::string readFile(const fs::path& p) {
  std::ifstream f(p);
  return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

// Sets both path and target, because the formats take their text from different ones: the combined
// line prints the target, the JSON object has a path member.
std::unique_ptr<AccessRecord> record(const std::string& path) {
  auto r = std::make_unique<AccessRecord>(sample());
  r->path = path;
  r->target = path;
  return r;
}

TEST(AccessLog, AppendsToA0600FileAndReopens) {
  TempDir dir;
  const fs::path file = dir.Path() / "access.log";
  std::ofstream(file) << "earlier line\n";
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  {
    auto log = AccessLog::Open(file.string(), AccessFormat::Combined);
    ASSERT_TRUE(log) << log.error();
    (*log)->Push(record("/one"));
    // Close writes what is queued.
    (*log)->Close();
  }
  auto text = readFile(file);
  EXPECT_TRUE(text.starts_with("earlier line\n")) << text;
  EXPECT_NE(text.find("\"GET /one HTTP/2.0\""), std::string::npos) << text;

  const fs::path fresh = dir.Path() / "new.log";
  auto log = AccessLog::Open(fresh.string(), AccessFormat::Json);
  ASSERT_TRUE(log);
  struct stat st {};
  ASSERT_EQ(stat(fresh.c_str(), &st), 0);
  // The mode is checked on a file the log created itself; the first file already had its
  // permissions set by the test.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  (*log)->Push(record("/before"));
  // Wait for the writer to take the first record, so that the move below
  // comes after it.
  for (int i = 0; i < 2000 && readFile(fresh).empty(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // An open file follows its inode and not its name, so the writer would go on filling new.log.1
  // until Reopen takes effect.
  fs::rename(fresh, dir.Path() / "new.log.1");
  (*log)->Reopen();
  // Reopening happens on the writer's side, so the new file may appear some time after the call.
  // Pushing before it exists could send the record to the old file. The wait ends after 2000
  // rounds of 5 ms, about ten seconds.
  for (int i = 0; i < 2000 && !fs::exists(fresh); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (*log)->Push(record("/after"));
  (*log)->Close();
  const std::string old = readFile(dir.Path() / "new.log.1");
  const std::string now = readFile(fresh);
  EXPECT_NE(old.find("\"path\":\"/before\""), std::string::npos) << old;
  EXPECT_EQ(old.find("/after"), std::string::npos) << old;
  EXPECT_NE(now.find("\"path\":\"/after\""), std::string::npos) << now;
  EXPECT_EQ(now.find("/before"), std::string::npos) << now;
}

TEST(AccessLog, OpenErrors) {
  TempDir dir;
  // The parent directory does not exist, and Open must report this rather than create it. The
  // error holds the path and the system's message.
  auto log = AccessLog::Open((dir.Path() / "missing" / "a.log").string(), AccessFormat::Combined);
  ASSERT_FALSE(log);
  EXPECT_EQ(log.error(),
            "open " + (dir.Path() / "missing" / "a.log").string() + ": No such file or directory");
}

// A writer stuck on a pipe that nobody reads: pushes never wait, the queue
// fills, and every record is either written or counted as dropped.
TEST(AccessLog, FullQueueDropsAndCounts) {
  TempDir dir;
  const fs::path fifo = dir.Path() / "pipe";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  auto log = AccessLog::Open(fifo.string(), AccessFormat::Combined);
  ASSERT_TRUE(log) << log.error();
  const std::int64_t droppedBefore = (*log)->Dropped();
  constexpr int kPushed = 60000;
  for (int i = 0; i < kPushed; i++) (*log)->Push(record("/n"));
  const std::int64_t dropped = (*log)->Dropped() - droppedBefore;
  EXPECT_GT(dropped, 0);

  std::string got;
  std::thread drain([&] {
    fcntl(reader, F_SETFL, 0);
    char buf[65536];
    for (ssize_t n; (n = read(reader, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  });
  (*log)->Close();
  log->reset();  // closes the write end, which ends the reader
  drain.join();
  close(reader);
  std::int64_t lines = 0;
  for (char c : got) lines += c == '\n';
  EXPECT_EQ(lines + dropped, kPushed);
  // A dropped line leaves nothing of itself behind.
  const std::string want = FormatCombined(*record("/n"));
  const auto tail = want.substr(want.find(']'));
  for (std::size_t at = 0; at < got.size();) {
    const auto end = got.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = got.substr(at, end + 1 - at);
    ASSERT_TRUE(line.starts_with("2001:db8::1 - alice [") && line.ends_with(tail)) << line;
    at = end + 1;
  }
}

}  // namespace
}  // namespace tessera::obs
