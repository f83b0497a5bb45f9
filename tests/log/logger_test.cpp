/*
 * Checks how the global Logger joins its operands, adds the date prefix and newline, and sends
 * lines to standard output, sinks and a log file. Tests that stay in the process collect lines
 * with LogCapture, which also silences standard output; tests of standard output itself or of an
 * exit run their code through RunChild and look at the status and the captured streams. TempDir
 * gives each file test its own directory. Logger and its open file are shared by the whole
 * process, so a test has to close what it opened.
 */
#include "log/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "log/capture.hpp"
#include "log/file.hpp"

namespace tessera::log {
namespace {

using testing::kPrefix;
using testing::kPrefixLen;
using testing::LogCapture;
using testing::RunChild;

// Returns the whole content unchanged. A file that cannot be opened reads as an empty text, and
// the callers' substr(kPrefixLen) would then throw.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A fresh temporary directory per test.
class TempDir : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tessera-log-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Also covers a test that stopped at a failed ASSERT before its own CloseFile, so the next
    // test does not start with this file still open.
    CloseFile();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
};

// sprint puts a space between two operands only if neither is text, so 1, 2, "x", 3, 4 becomes "1
// 2x3 4"; a list does not count as text. sprintln puts a space between all operands, which doubles
// the one in "Main hostname is ", and does not add the newline itself.
TEST(LoggerFormat, PrintAndPrintlnSpacing) {
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  };
  const std::string s = "str";
  const std::vector<Case> cases = {
      {"two texts", StdLogger::sprint("Body error : ", "reset"), "Body error : reset"},
      {"two numbers", StdLogger::sprint(1, 2), "1 2"},
      {"text then number", StdLogger::sprint("port", 443), "port443"},
      {"number then text", StdLogger::sprint(443, "port"), "443port"},
      {"mixed run", StdLogger::sprint(1, 2, "x", 3, 4), "1 2x3 4"},
      {"bool and double", StdLogger::sprint(true, 1.5), "true 1.5"},
      {"string kinds", StdLogger::sprint(s, std::string_view("v"), "c"), "strvc"},
      {"no operands", StdLogger::sprint(), ""},
      {"println texts", StdLogger::sprintln("Main hostname is ", "https://a"), "Main hostname is  https://a"},
      {"println mixed", StdLogger::sprintln("GET", "/", 1, true), "GET / 1 true"},
      {"list of texts", StdLogger::sprint(1, std::vector<std::string>{"ADMIN", "USER"}, 2),
       "1 [ADMIN USER] 2"},
      {"empty list", StdLogger::sprintln("groups", std::vector<std::string>{}), "groups []"},
      {"list helper", List(std::vector<std::string_view>{"a", "b"}), "[a b]"},
      {"println empty operand", StdLogger::sprintln("GET", "/", "1.2.3.4:5", ""), "GET / 1.2.3.4:5 "},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// A newline is added only where the text lacks one. Lines() removes a single newline, so a doubled
// one would still show in the result, and an empty text still makes a line.
TEST(LoggerFormat, LinesGetPrefixAndOneNewline) {
  LogCapture cap;
  Logger.Print("a", "b");
  Logger.Println("c", "d");
  Logger.Printf("{} = {:d}", "x", 42);
  Logger.Output("ends with newline\n");
  Logger.Output("");
  EXPECT_EQ(cap.Lines(), (std::vector<std::string>{"ab", "c d", "x = 42", "ends with newline", ""}));
}

TEST(LoggerFormat, PrefixIsLocalTime) {
  // The prefix has whole seconds, so it must fall between two readings of the clock taken around
  // the call.
  std::time_t before = std::time(nullptr);
  std::string p = StdLogger::Prefix();
  std::time_t after = std::time(nullptr);
  ASSERT_EQ(p.size(), kPrefixLen);
  ASSERT_TRUE(std::regex_match(p, std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )"))) << p;
  std::tm tm{};
  ASSERT_NE(strptime(p.c_str(), "%Y/%m/%d %H:%M:%S", &tm), nullptr);
  // strptime does not set this field; -1 makes mktime work out whether summer time applies.
  tm.tm_isdst = -1;
  // mktime reads the fields as local time, so a prefix in UTC would miss the range by the zone's
  // offset.
  std::time_t t = mktime(&tm);
  EXPECT_GE(t, before);
  EXPECT_LE(t, after);
}

TEST(LoggerOutput, WritesToStandardOutput) {
  auto res = RunChild([] {
    Logger.Print("one ", 2, 3);
    Logger.Println("four", 5);
  });
  EXPECT_EQ(res.status, 0);
  ASSERT_TRUE(std::regex_search(res.out, kPrefix)) << res.out;
  std::vector<std::string> lines;
  std::stringstream ss(res.out);
  for (std::string l; std::getline(ss, l);) lines.push_back(l.substr(kPrefixLen));
  EXPECT_EQ(lines, (std::vector<std::string>{"one 2 3", "four 5"}));
  EXPECT_EQ(res.err, "");
}

// Each variant ends its process, so each runs in a child of its own. The output is compared
// exactly: text from the exit handler or from the Print after the call would make it differ.
TEST(LoggerOutput, FatalExitsAtOnceWithStatusOne) {
  struct Case {
    std::string name;
    std::function<void()> fn;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"Fatal", [] { Logger.Fatal("boom ", 1, 2); }, "boom 1 2\n"},
      {"Fatalf", [] { Logger.Fatalf("bad {}", "key"); }, "bad key\n"},
      {"Fatalln", [] { Logger.Fatalln("a", "b"); }, "a b\n"},
  };
  for (const auto& c : cases) {
    auto res = RunChild([&] {
      // Clean-up handlers must not run on a fatal exit.
      std::atexit([] { (void)!write(STDOUT_FILENO, "atexit\n", 7); });
      c.fn();
      Logger.Print("not reached");
    });
    EXPECT_EQ(res.status, 1) << c.name;
    // Stops here if the output is too short, since substr would throw.
    ASSERT_GE(res.out.size(), kPrefixLen) << c.name;
    EXPECT_EQ(res.out.substr(kPrefixLen), c.want) << c.name;
  }
}

TEST_F(TempDir, SetFileAppendsToExistingContent) {
  auto path = dir_ / "server.log";
  { std::ofstream(path) << "earlier line\n"; }
  LogCapture cap;  // keeps standard output quiet
  SetFile(path.string());
  Logger.Println("first", 1);
  Logger.Print("second");
  CloseFile();
  std::string got = readFile(path);
  ASSERT_TRUE(got.starts_with("earlier line\n")) << got;
  // 13 is the length of "earlier line\n", so rest holds only what the logger appended.
  std::string rest = got.substr(13);
  std::vector<std::string> lines;
  std::stringstream ss(rest);
  for (std::string l; std::getline(ss, l);) {
    EXPECT_TRUE(std::regex_search(l, kPrefix)) << l;
    lines.push_back(l.substr(kPrefixLen));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"first 1", "second"}));
}

TEST_F(TempDir, SetFileCreatesWithOwnerOnlyMode) {
  auto path = dir_ / "new.log";
  // With a mask such as 077, even a file created with 0666 would end up as 0600 and the test would
  // pass for the wrong reason.
  mode_t old = umask(0);  // the mode must not rely on the umask
  LogCapture cap;
  SetFile(path.string());
  // The umask belongs to the whole process, so it is put back as soon as the file exists.
  umask(old);
  Logger.Print("x");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // st_mode also holds the file type; the mask keeps only the permission bits.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  CloseFile();
  EXPECT_EQ(readFile(path).substr(kPrefixLen), "x\n");
}

TEST_F(TempDir, LinesAfterCloseFileStillReachStandardOutput) {
  auto path = dir_ / "closed.log";
  auto res = RunChild([&] {
    SetFile(path.string());
    Logger.Print("in file");
    CloseFile();
    CloseFile();  // a second close is harmless
    Logger.Print("after close");
  });
  EXPECT_EQ(res.status, 0);
  // The exact match shows that the second line did not reach the file.
  EXPECT_EQ(readFile(path).substr(kPrefixLen), "in file\n");
  ASSERT_GE(res.out.size(), 2 * kPrefixLen);
  EXPECT_NE(res.out.find("in file\n"), std::string::npos);
  // The leading space is the last character of the prefix, so the line begins with the message
  // itself.
  EXPECT_TRUE(res.out.ends_with(" after close\n")) << res.out;
}

// The logger has no file to write to yet, so the error goes to standard error, with the usual
// prefix, and standard output stays empty.
TEST_F(TempDir, SetFileInMissingDirectoryExitsWithOne) {
  auto path = dir_ / "no" / "such" / "dir.log";
  auto res = RunChild([&] {
    SetFile(path.string());
    Logger.Print("not reached");
  });
  EXPECT_EQ(res.status, 1);
  EXPECT_EQ(res.out, "");
  ASSERT_TRUE(std::regex_search(res.err, kPrefix)) << res.err;
  EXPECT_EQ(res.err.substr(kPrefixLen),
            "error opening file: open " + path.string() + ": no such file or directory\n");
}

TEST_F(TempDir, ConcurrentLinesStayWhole) {
  auto path = dir_ / "busy.log";
  LogCapture cap;
  SetFile(path.string());
  constexpr int kThreads = 8, kLines = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; t++) {
    threads.emplace_back([t] {
      // Long lines make torn writes likely if a line were written in pieces.
      std::string filler(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kLines; i++) Logger.Println(t, i, filler);
    });
  }
  for (auto& th : threads) th.join();
  CloseFile();
  std::stringstream ss(readFile(path));
  // counts[t] is the line number expected next from thread t.
  std::vector<int> counts(kThreads);
  int total = 0;
  for (std::string l; std::getline(ss, l); total++) {
    ASSERT_TRUE(std::regex_search(l, kPrefix)) << "line " << total;
    std::istringstream fields(l.substr(kPrefixLen));
    // An empty line leaves these at -1, so the range check below stops the test before counts is
    // indexed.
    int t = -1, i = -1;
    std::string filler;
    fields >> t >> i >> filler;
    ASSERT_TRUE(t >= 0 && t < kThreads) << "line " << total;
    EXPECT_EQ(filler, std::string(3000, static_cast<char>('a' + t))) << "line " << total;
    // A thread's lines must arrive as 0, 1, 2 and so on, although lines of other threads may come
    // in between.
    EXPECT_EQ(i, counts[t]++) << "lines of one thread keep their order";
  }
  EXPECT_EQ(total, kThreads * kLines);
  // The sink must have received the same 1600 lines as the file.
  EXPECT_EQ(cap.Lines().size(), static_cast<std::size_t>(kThreads * kLines));
}

}  // namespace
}  // namespace tessera::log
