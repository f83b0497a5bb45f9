/*
 * Tests the directory-backed file system: names resolve beneath its root, failures keep their
 * kind, and a secret file beside the root stays out of reach. Two case tables drive the direct
 * tests and also a forked child where openat2 is refused, so both ways of resolving names must
 * give the same results. Further tests cover positioned reads, listings, traversal through the
 * HTTP file server, a file without read permission and the path helpers. Tests that change
 * process-wide state do so in a child, which reports back by exit code.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/openat2.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/http/fileserver.hpp"
#include "platform/http/fileserver_testdir.hpp"
#include "platform/http/fs.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"

namespace tessera::platform::http {
namespace {

using Kind = FsError::Kind;

constexpr const char* kSecret = "TOP SECRET";

// www/ is served; secret.txt beside it must never be reachable.
class DirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_.File("secret.txt", kSecret);
    tree_.File("www/index.html", "app");
    tree_.File("www/sub/page.txt", "page");
    // On POSIX the backslash belongs to the name, so this makes one entry inside www, not a path
    // to the outer file.
    tree_.File("www/..\\secret.txt", "backslash is a plain character here");
    fs_ = Dir(tree_.Path("www"));
  }

  // Reads from the current offset in four-byte pieces, so longer contents take several reads. An
  // error ends the loop just like end of file; the caller notices it as a content mismatch.
  std::string ReadAll(File& f) {
    std::string out;
    char buf[4];
    for (;;) {
      auto n = f.Read(buf, sizeof buf);
      if (!n || *n == 0) return out;
      out.append(buf, *n);
    }
  }

  testing::TempTree tree_;
  std::shared_ptr<FileSystem> fs_;
};

struct ResolveCase {
  std::string name;
  std::string open;
  std::optional<std::string> wantContent;  // nullopt: a directory
  std::string wantName;
};

// Shared by the direct test and the child without openat2, so a case added here runs in both.
const std::vector<ResolveCase>& resolveCases() {
  // Cleaning works on components: in "/sub/./../sub//page.txt" the dot vanishes, the dotdot
  // cancels the first sub and the double slash collapses, leaving /sub/page.txt. A dotdot at the
  // root stays there, so "sub/../../index.html" ends at /index.html.
  static const std::vector<ResolveCase> cases = {
      {"rooted", "/index.html", "app", "index.html"},
      {"unrooted", "index.html", "app", "index.html"},
      {"nested", "/sub/page.txt", "page", "page.txt"},
      {"dot segments", "/sub/./../sub//page.txt", "page", "page.txt"},
      {"root", "/", std::nullopt, "/"},
      {"empty name is the root", "", std::nullopt, "/"},
      {"dotdot stops at the root", "/../../index.html", "app", "index.html"},
      {"dotdot inside the name", "sub/../../index.html", "app", "index.html"},
      {"backslash is no separator", "/..\\secret.txt", "backslash is a plain character here",
       "..\\secret.txt"},
  };
  return cases;
}

// Each case runs on a fresh Dir, so that the open which skips the walk
// beneath the root meets it first, and once more through a link to the
// directory, which that open never takes.
const std::vector<std::string> kRoots = {"www", "site"};

TEST_F(DirTest, OpenResolvesInsideTheDirectory) {
  // A link target is relative to the link's own directory, so site leads to the www beside it.
  tree_.Link("www", "site");
  const auto& cases = resolveCases();
  using Case = ResolveCase;
  for (const std::string& root : kRoots)
  for (const Case& c : cases) {
    SCOPED_TRACE(root + ": " + c.name);
    // The handle returned by Dir is dropped at the end of this statement, so the opened file has
    // to keep working without it.
    auto f = Dir(tree_.Path(root))->Open(c.open);
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // successful open.
    ASSERT_TRUE(f.has_value()) << f.error().message;
    auto st = (*f)->Stat();
    ASSERT_TRUE(st.has_value());
    EXPECT_EQ(st->Name, c.wantName);
    EXPECT_EQ(st->IsDir, !c.wantContent.has_value());
    if (c.wantContent) {
      EXPECT_EQ(st->Size, static_cast<std::int64_t>(c.wantContent->size()));
      EXPECT_EQ(ReadAll(**f), *c.wantContent);
    }
  }
}

struct FailureCase {
  std::string name;
  std::string open;
  std::optional<Kind> wantKind;  // nullopt: opens
};

// Links and a FIFO under www/, for the failure cases.
void makeTraps(testing::TempTree& tree) {
  tree.Link("sub", "www/inside");
  tree.Link("../secret.txt", "www/out");
  tree.Link("/etc/passwd", "www/abs");
  tree.Link("../www/index.html", "www/roundabout");
  tree.Link("loop", "www/loop");
  // ASSERT needs a function returning void, and a failure here leaves only this helper, not the
  // calling test.
  ASSERT_EQ(::mkfifo(tree.Path("www/pipe").c_str(), 0644), 0);
}

const std::vector<FailureCase>& failureCases() {
  // The explicit length 16 (11 for /index.html, 1 for the NUL, 4 for .png) keeps the bytes after
  // the NUL; a plain literal would end there and name a file that opens. The roundabout link ends
  // inside www but passes through its parent, which is enough to refuse it.
  static const std::vector<FailureCase> cases = {
      {"missing", "/nope", Kind::NotExist},
      {"below a regular file", "/index.html/x", Kind::NotExist},
      {"NUL byte", std::string("/index.html\0.png", 16), Kind::NotExist},
      {"overlong name", "/" + std::string(300, 'a'), Kind::NotExist},
      {"link inside", "/inside/page.txt", std::nullopt},
      {"link that climbs out", "/out", Kind::Permission},
      {"link that leaves and comes back", "/roundabout", Kind::Permission},
      {"absolute link", "/abs", Kind::Permission},
      {"link loop", "/loop", Kind::Other},
      {"fifo", "/pipe", Kind::Permission},
  };
  return cases;
}

TEST_F(DirTest, OpenFailuresKeepTheirKind) {
  makeTraps(tree_);
  tree_.Link("www", "site");
  const auto& cases = failureCases();
  using Case = FailureCase;
  for (const std::string& root : kRoots)
  for (const Case& c : cases) {
    SCOPED_TRACE(root + ": " + c.name);
    auto f = Dir(tree_.Path(root))->Open(c.open);
    if (!c.wantKind) {
      EXPECT_TRUE(f.has_value()) << f.error().message;
      continue;
    }
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().kind, *c.wantKind) << f.error().message;
    EXPECT_FALSE(f.error().message.empty());
  }
}

TEST_F(DirTest, MissingRootDoesNotExist) {
  auto f = Dir(tree_.Path("gone"))->Open("/index.html");
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(f.error().IsNotExist());
}

TEST_F(DirTest, ReadAtAndReadDir) {
  auto f = fs_->Open("/sub/page.txt");
  ASSERT_TRUE(f.has_value());
  char buf[8];
  // Two bytes from offset 1 of "page" are "ag". Offset 4 is exactly the end, where the result is a
  // successful read of zero bytes, not an error.
  auto n = (*f)->ReadAt(buf, 2, 1);
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(buf, *n), "ag");
  EXPECT_EQ(*(*f)->ReadAt(buf, sizeof buf, 4), 0u);
  EXPECT_EQ(ReadAll(**f), "page") << "ReadAt must leave the offset alone";

  auto d = fs_->Open("/");
  ASSERT_TRUE(d.has_value());
  auto entries = (*d)->ReadDir();
  ASSERT_TRUE(entries.has_value());
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.Name + (e.IsDir ? "/" : ""));
  // Sorting keeps the check independent of the order in which ReadDir lists entries.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"..\\secret.txt", "index.html", "sub/"}));
}

// Requests that try to climb out of the directory, through every spelling
// the URL and the path cleaning allow, must never see the file beside it.
TEST_F(DirTest, TraversalThroughTheFileServer) {
  // The fixture's backslash file would be a legitimate match for "/..%5csecret.txt" and could
  // answer 200, which the status check below forbids.
  std::filesystem::remove(tree_.Path("www/..\\secret.txt"));
  Handler server = FileServer(fs_);
  const std::vector<std::string> targets = {
      "/../secret.txt",
      "/%2e%2e/secret.txt",
      "/%2E%2E%2Fsecret.txt",
      "/%2e%2e%2f%2e%2e%2fsecret.txt",
      "//../secret.txt",
      "/sub/../../secret.txt",
      "/sub/%2e%2e/%2e%2e/secret.txt",
      "/..%5csecret.txt",
      "/..%5c..%5csecret.txt",
      "/%5c..%5csecret.txt",
      "/..%00/secret.txt",
      "/secret.txt%00.html",
      "/.%2e/secret.txt",
      "/%252e%252e/secret.txt",
  };
  for (const std::string& t : targets) {
    SCOPED_TRACE(t);
    Request r = NewRequest("GET", t);
    ResponseRecorder w;
    server(w, r);
    EXPECT_EQ(w.Body.find(kSecret), std::string::npos) << w.Code;
    // Checked besides the body, so that a target answered with some other content also fails.
    EXPECT_NE(w.Code, 200) << w.Body;
  }
}

// Root reads every file, so the unreadable case runs in a child that has
// given up its privileges.
TEST_F(DirTest, UnreadableFileIsAPermissionError) {
  tree_.File("www/locked.txt", "locked");
  ASSERT_EQ(::chmod(tree_.Path("www/locked.txt").c_str(), 0), 0);
  ::chmod(tree_.Path("www").c_str(), 0755);
  // The child leaves through _exit on every path. Returning would continue the test run in a
  // second process and delete the tree the parent still uses.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The group is changed first, because after setuid the process may no longer have the right to
    // do so. Without root nothing needs dropping: mode 0 already denies the owner.
    if (::getuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(10);
    auto f = fs_->Open("/locked.txt");
    if (f) ::_exit(11);
    if (!f.error().IsPermission()) ::_exit(12);
    // Opening a readable file shows that the refusal came from the locked file's mode and not from
    // the directory being closed to this user.
    auto ok = fs_->Open("/index.html");
    ::_exit(ok ? 0 : 13);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no setuid, 11: opened, 12: wrong kind, 13: readable file failed";
}

// Without openat2 (old kernels, seccomp filters answering ENOSYS) the
// directory resolves names by hand, with the same results. The child process
// installs a filter that refuses openat2 and reports each mismatch.
TEST_F(DirTest, SameResultsWithoutOpenat2) {
  makeTraps(tree_);
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(out[0]);
    // Loads the system call number and compares it with openat2. A match falls through to the
    // ENOSYS answer; anything else skips one instruction and is allowed.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog prog = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a seccomp filter only after setting no_new_privs.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) != 0)
      ::_exit(10);
    // Mismatches are gathered as text because gtest failures recorded in the child would not reach
    // the parent's result.
    std::string report;
    struct open_how how {};
    // Probes the filter itself; if it had no effect, the cases below would pass without exercising
    // the fallback.
    if (::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how) >= 0 || errno != ENOSYS)
      report += "openat2 still works\n";
    for (const auto& c : resolveCases()) {
      auto f = fs_->Open(c.open);
      if (!f) {
        report += c.name + ": " + f.error().message + "\n";
        continue;
      }
      auto st = (*f)->Stat();
      if (!st || st->Name != c.wantName || st->IsDir != !c.wantContent.has_value() ||
          (c.wantContent && ReadAll(**f) != *c.wantContent))
        report += c.name + ": wrong file\n";
    }
    for (const auto& c : failureCases()) {
      auto f = fs_->Open(c.open);
      if (!c.wantKind && !f) report += c.name + ": " + f.error().message + "\n";
      if (c.wantKind && f) report += c.name + ": opened\n";
      if (c.wantKind && !f && f.error().kind != *c.wantKind)
        report += c.name + ": " + f.error().message + "\n";
    }
    if (!report.empty() && ::write(out[1], report.data(), report.size()) < 0) ::_exit(11);
    ::_exit(report.empty() ? 0 : 1);
  }
  ::close(out[1]);
  std::string report;
  char buf[512];
  // Ends when the child exits, since the parent has closed its own write end; otherwise read would
  // wait forever. Draining before waitpid also keeps a child with a report larger than the pipe
  // buffer from blocking.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) report.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10: no seccomp filter\n" << report;
}

TEST(PathHelpers, BaseAndExt) {
  struct Case {
    std::string in, base, ext;
  };
  // A trailing slash is ignored for the base, and only the last component can supply an extension:
  // the dot in "/release-1.2/page" does not count. The extension starts at the last dot, so
  // "c.d.e" gives ".e" and ".hidden" is all extension.
  const std::vector<Case> cases = {
      {"/a/b.txt", "b.txt", ".txt"},
      {"/a/b/", "b", ""},
      {"/", "/", ""},
      {"", ".", ""},
      {"/release-1.2/page", "page", ""},
      {"/page.old", "page.old", ".old"},
      {"/a.b/c.d.e", "c.d.e", ".e"},
      {"/.hidden", ".hidden", ".hidden"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathBase(c.in), c.base) << c.in;
    EXPECT_EQ(PathExt(c.in), c.ext) << c.in;
  }
}

}  // namespace
}  // namespace tessera::platform::http
