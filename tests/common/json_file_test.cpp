/*
 * Checks that values saved as JSON files come back through Load, and pins the exact text, file
 * modes and error messages on the way. Each file test works in a directory of its own, made in
 * SetUp and removed in TearDown. Save and Load pass their text through the replaceable Marshal and
 * Unmarshal, which one test swaps and puts back. The last test covers the random strings and
 * bytes, which need no files.
 */
#include "common/json_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/random.hpp"

namespace fs = std::filesystem;
namespace json = tessera::platform::json;
using tessera::common::Load;
using tessera::common::Save;

namespace {

// A Bytes member is written as a Base64 string: 32 bytes become 44 characters, the last of them
// one "=".
struct KeyFile {
  json::Bytes Key;
  static constexpr auto JsonFields() { return json::Fields(json::Field("Key", &KeyFile::Key)); }
};

// N is marked OmitEmpty, so a zero leaves "n" out of the text; an empty Roles is still written, as
// [].
struct Entry {
  std::string Login;
  std::vector<std::string> Roles;
  std::int64_t N = 0;
  static constexpr auto JsonFields() {
    using namespace json;
    return Fields(Field("login", &Entry::Login), Field("roles", &Entry::Roles),
                  Field("n", &Entry::N, OmitEmpty));
  }
};

class JsonFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep tests that run at the same time apart. Leftovers under the
    // same name are removed before the directory is made.
    dir_ = fs::temp_directory_path() / ("tessera-json-file-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::string path(const std::string& name) const { return (dir_ / name).string(); }
  static std::string read(const std::string& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  static unsigned mode(const std::string& p) {
    // Zeroed first, so a file that cannot be examined reads as mode 0 and fails the comparison.
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 0777;
  }
  fs::path dir_;
};

TEST_F(JsonFileTest, SaveWritesExactIndentedText) {
  const auto p = path("key.json");
  ASSERT_TRUE(Save(p, KeyFile{{std::string(32, '\x01')}}));
  EXPECT_EQ(read(p), "{\n\t\"Key\": \"AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=\"\n}");

  const auto q = path("list.json");
  ASSERT_TRUE(Save(q, std::vector<Entry>{{"a<b", {"ADMIN", "CLIENT"}, 0}, {"c", {}, 2}}));
  EXPECT_EQ(read(q),
            "[\n\t{\n\t\t\"login\": \"a\\u003cb\",\n\t\t\"roles\": "
            "[\n\t\t\t\"ADMIN\",\n\t\t\t\"CLIENT\"\n\t\t]\n\t},"
            "\n\t{\n\t\t\"login\": \"c\",\n\t\t\"roles\": [],\n\t\t\"n\": 2\n\t}\n]");

  // Saving over a longer file leaves nothing of the old text.
  ASSERT_TRUE(Save(q, Entry{"x", {}, 0}));
  EXPECT_EQ(read(q), "{\n\t\"login\": \"x\",\n\t\"roles\": []\n}");
}

TEST_F(JsonFileTest, Permissions) {
  const auto created = path("new.json");
  // With the mask cleared, 0600 must come from Save itself and not from the process's umask. The
  // old mask returns before the ASSERT, which could leave the test early.
  const mode_t old = ::umask(0);
  auto saved = Save(created, Entry{"a", {}, 0});
  ::umask(old);
  ASSERT_TRUE(saved);
  EXPECT_EQ(mode(created), 0600u) << "a new file is private to its owner";

  const auto existing = path("existing.json");
  write(existing, "old");
  ::chmod(existing.c_str(), 0644);
  ASSERT_TRUE(Save(existing, Entry{"b", {}, 0}));
  EXPECT_EQ(mode(existing), 0644u) << "an existing file keeps its mode";
  Entry e;
  ASSERT_TRUE(Load(existing, e));
  EXPECT_EQ(e.Login, "b");
}

TEST_F(JsonFileTest, LoadRules) {
  const auto p = path("two.json");
  // "ROLES" must still fill the field named "roles": keys match without regard to case.
  write(p, "{\"login\":\"first\",\"ROLES\":[\"r\"]}\n{\"login\":\"second\"}\n");
  Entry e;
  e.N = 5;
  ASSERT_TRUE(Load(p, e)) << "only the first value is read";
  EXPECT_EQ(e.Login, "first");
  EXPECT_EQ(e.Roles, std::vector<std::string>{"r"});
  EXPECT_EQ(e.N, 5) << "members absent from the file keep their value";

  struct Case {
    const char* name;
    // The "empty" case holds one space, because "" would mean that no file is written; the space
    // alone gives EOF.
    std::string file;  // empty: no file
    std::string want;
  };
  const std::vector<Case> cases = {
      {"missing", "", "open " + path("none.json") + ": no such file or directory"},
      {"not json", "not json", "invalid character 'o' in literal null (expecting 'u')"},
      {"empty", " ", "EOF"},
      {"truncated", "{\"login\":", "unexpected EOF"},
      {"wrong type", "{\"n\":\"x\"}", "json: cannot unmarshal string into field \"n\" of type int64"},
  };
  for (const auto& c : cases) {
    std::string file = path(c.file.empty() ? "none.json" : "case.json");
    if (!c.file.empty()) write(file, c.file);
    // A fresh target, so nothing from an earlier case can remain in it.
    Entry x;
    auto r = Load(file, x);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

TEST_F(JsonFileTest, SaveErrors) {
  auto r = Save(path("missing-dir/x.json"), Entry{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "open " + path("missing-dir/x.json") + ": no such file or directory");
  // Root may write whatever the directory mode says, so the denial can be tested only as another
  // user.
  if (::geteuid() != 0) {
    const auto ro = path("ro");
    fs::create_directories(ro);
    ::chmod(ro.c_str(), 0500);
    // The directory gets its write permission back before the assertions, so TearDown can remove
    // it even if one fails.
    auto denied = Save(ro + "/x.json", Entry{});
    ::chmod(ro.c_str(), 0700);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "open " + ro + "/x.json: permission denied");
  }
}

TEST_F(JsonFileTest, ConcurrentSavesAndLoadsNeverInterleave) {
  // Writers and readers of one file: with one lock, every load sees one whole
  // value, never a mix or a half-written file.
  const auto p = path("shared.json");
  // The file must exist before the threads start, or an early Load would count as bad.
  ASSERT_TRUE(Save(p, Entry{std::string(5000, 'a'), {}, 0}));
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) {
        // Thread 0 writes 5000 times "a" and thread 2 writes 5020 times "c". Threads 1 and 3 read,
        // and a login of more than one letter means a mixed file. The differing lengths also
        // expose a tail left by the longer text.
        if (t % 2 == 0) {
          if (!Save(p, Entry{std::string(5000 + t * 10, static_cast<char>('a' + t)), {}, 0})) ++bad;
        } else {
          Entry e;
          if (!Load(p, e) || e.Login.empty() || e.Login.find_first_not_of(e.Login[0]) != std::string::npos)
            ++bad;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST_F(JsonFileTest, ReplaceableEncoding) {
  // Another encoding put in place before use: here the JSON wrapped in a prefix.
  auto savedMarshal = tessera::common::Marshal;
  auto savedUnmarshal = tessera::common::Unmarshal;
  // Marshal receives compact JSON, as the text expected below shows; the indentation of the other
  // tests is added by the default one.
  tessera::common::Marshal = [](std::string_view j) -> std::expected<std::string, std::string> {
    return "v1:" + std::string(j);
  };
  tessera::common::Unmarshal = [](std::string_view data,
                                  const tessera::common::Filler& fill) -> std::expected<void, std::string> {
    if (!data.starts_with("v1:")) return std::unexpected(std::string("unknown format"));
    // fill decodes the rest into the object that was given to Load.
    return fill(data.substr(3));
  };
  const auto p = path("custom.json");
  auto saved = Save(p, Entry{"z", {}, 0});
  Entry e;
  auto loaded = Load(p, e);
  const std::string text = read(p);
  // Both are shared by the whole program, so they are restored before the first ASSERT can end the
  // test.
  tessera::common::Marshal = savedMarshal;
  tessera::common::Unmarshal = savedUnmarshal;
  ASSERT_TRUE(saved);
  ASSERT_TRUE(loaded);
  EXPECT_EQ(text, R"(v1:{"login":"z","roles":[]})");
  EXPECT_EQ(e.Login, "z");
}

TEST(Random, StringsAndBytes) {
  struct Case {
    std::size_t n;
    std::size_t length;
    std::string_view suffix;
  };
  // Padded Base64 takes 4 characters for every 3 bytes begun: 16 bytes make 6 groups, so 24
  // characters ending in "==", while 33 bytes fill 11 groups exactly and need no padding.
  for (const auto& c :
       std::vector<Case>{{0, 0, ""}, {1, 4, "=="}, {16, 24, "=="}, {32, 44, "="}, {33, 44, ""}}) {
    auto s = tessera::common::GenerateRandomString(c.n);
    ASSERT_TRUE(s) << c.n;
    EXPECT_EQ(s->size(), c.length) << c.n;
    EXPECT_TRUE(s->ends_with(c.suffix)) << c.n;
    const std::string body = s->substr(0, s->find('='));
    EXPECT_EQ(body.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << *s;
    // Every string ends with "", so the suffix check proves nothing here and the absence of "=" is
    // checked by itself.
    if (c.n == 33) {
      EXPECT_EQ(s->find('='), std::string::npos);
    }
  }
  auto a = tessera::common::GenerateRandomBytes(32);
  auto b = tessera::common::GenerateRandomBytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two equal draws of 32 random bytes are too unlikely to matter.
  EXPECT_NE(*a, *b);
  auto x = tessera::common::GenerateRandomString(16);
  auto y = tessera::common::GenerateRandomString(16);
  EXPECT_NE(*x, *y);
}

}  // namespace
