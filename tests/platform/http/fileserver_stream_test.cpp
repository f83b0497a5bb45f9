#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http/fileserver.hpp"
#include "platform/http/fileserver_testdir.hpp"
#include "platform/http/recorder.hpp"
#include "platform/http/request.hpp"

namespace tessera::platform::http {
namespace {

// A file system whose every open fails with one kind of error.
class FailingFs final : public FileSystem {
 public:
  explicit FailingFs(FsError::Kind kind) : kind_(kind) {}
  std::expected<std::unique_ptr<File>, FsError> Open(std::string_view) override {
    return std::unexpected(FsError{kind_, "open failed"});
  }

 private:
  FsError::Kind kind_;
};

TEST(FileServerErrors, OpenErrorsMapToTheirStatus) {
  struct Case {
    std::string name;
    FsError::Kind kind;
    int wantCode;
    std::string wantBody;
  };
  const std::vector<Case> cases = {
      {"does not exist", FsError::Kind::NotExist, 404, "404 page not found\n"},
      {"permission", FsError::Kind::Permission, 403, "403 Forbidden\n"},
      {"anything else", FsError::Kind::Other, 500, "500 Internal Server Error\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Handler h = FileServer(std::make_shared<FailingFs>(c.kind));
    Request r = NewRequest("GET", "/x.txt");
    ResponseRecorder w;
    // Set before the handler runs, as an outer handler would do, to show that the error answer
    // adds to the header instead of clearing it.
    w.Header().Set("Cache-Control", "no-store, must-revalidate");
    h(w, r);
    EXPECT_EQ(w.Code, c.wantCode);
    EXPECT_EQ(w.Body, c.wantBody);
    EXPECT_EQ(w.SentHeader.Get("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_EQ(w.SentHeader.Get("Cache-Control"), "no-store, must-revalidate") << "headers set earlier stay";
  }
}

// Records the size of every write and pretends the client left after a few.
class LeavingWriter final : public ResponseWriter {
 public:
  explicit LeavingWriter(int acceptedWrites) : accepted_(acceptedWrites) {}
  http::Header& Header() override { return header_; }
  void WriteHeader(int code) override {
    // The comma puts both assignments under the condition. Only the first status counts, and the
    // header is copied at that moment, so later changes to header_ don't show in sent_.
    if (!wrote_) code_ = code, sent_ = header_;
    wrote_ = true;
  }
  bool Write(std::string_view data) override {
    // A write without an earlier WriteHeader implies status 200; after one, this call changes
    // nothing.
    WriteHeader(200);
    writes.push_back(data.size());
    // The write that reaches the limit is recorded and then reported as failed. With a limit of 2,
    // the first returns true (1 < 2) and the second false (2 < 2).
    return static_cast<int>(writes.size()) < accepted_;
  }
  [[nodiscard]] bool HeaderWritten() const override { return wrote_; }

  std::vector<std::size_t> writes;
  int code_ = 0;
  http::Header sent_;

 private:
  int accepted_;
  http::Header header_;
  bool wrote_ = false;
};

class FileServerStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    big_.resize(3 << 20);
    // A chunk of 64 KiB is not a multiple of 26, so a chunk that is repeated, skipped or swapped
    // with its neighbour breaks the pattern and shows in the comparison.
    for (std::size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 26);
    tree_.File("big.bin", big_);
  }
  testing::TempTree tree_;
  std::string big_;
};

TEST_F(FileServerStreamTest, LargeFileGoesOutInBoundedChunks) {
  Handler h = FileServer(Dir(tree_.Root()));
  Request r = NewRequest("GET", "/big.bin");
  ResponseRecorder w;
  h(w, r);
  EXPECT_EQ(w.Code, 200);
  EXPECT_EQ(w.SentHeader.Get("Content-Length"), std::to_string(big_.size()));
  // Compared as a bool so that a mismatch doesn't print two strings of 3 MiB.
  EXPECT_TRUE(w.Body == big_);

  // The limit is far above the number of writes a 3 MiB file needs, so this writer acts as a plain
  // counter.
  LeavingWriter counting(1 << 30);
  Request r2 = NewRequest("GET", "/big.bin");
  h(counting, r2);
  ASSERT_GT(counting.writes.size(), 1u) << "the file must be streamed, not written at once";
  EXPECT_LE(*std::max_element(counting.writes.begin(), counting.writes.end()), std::size_t{64 * 1024});
}

TEST_F(FileServerStreamTest, StopsWhenTheClientLeaves) {
  Handler h = FileServer(Dir(tree_.Root()));
  struct Case {
    std::string name;
    std::string range;
  };
  // Each row leaves nearly 3 MiB to send, so further writes would follow if the failed one were
  // ignored. The two ranges of the multipart row neither overlap nor touch, which keeps them from
  // being merged into one.
  for (const Case& c :
       std::vector<Case>{{"whole file", ""}, {"one range", "bytes=10-"}, {"multipart", "bytes=0-0,5-"}}) {
    SCOPED_TRACE(c.name);
    Request r = NewRequest("GET", "/big.bin");
    if (!c.range.empty()) r.Header.Set("Range", c.range);
    LeavingWriter w(2);
    h(w, r);
    EXPECT_EQ(w.writes.size(), 2u) << "no write may follow a failed one";
  }
}

// A file that claims kSize bytes but fails or ends early past the first chunk.
class BrokenFile final : public File {
 public:
  static constexpr std::int64_t kSize = 1 << 20;
  explicit BrokenFile(bool shrinks) : shrinks_(shrinks) {}
  std::expected<FileInfo, FsError> Stat() override { return FileInfo{"broken.txt", kSize, {}, false}; }
  // Reports the end of the file at once, so content can only come from ReadAt.
  std::expected<std::size_t, FsError> Read(char*, std::size_t) override { return 0; }
  std::expected<std::size_t, FsError> ReadAt(char* dst, std::size_t n, std::int64_t offset) override {
    // Only a read at the very start succeeds, and it fills whatever length was asked for. Any
    // later offset gives either zero bytes, like a file that was cut short, or an error.
    if (offset == 0) {
      std::fill(dst, dst + n, 'x');
      return n;
    }
    if (shrinks_) return 0;
    return std::unexpected(FsError{FsError::Kind::Other, "read failed"});
  }
  std::expected<std::vector<FileInfo>, FsError> ReadDir() override {
    return std::unexpected(FsError{FsError::Kind::Other, "not a directory"});
  }

 private:
  bool shrinks_;
};

class BrokenFs final : public FileSystem {
 public:
  explicit BrokenFs(bool shrinks) : shrinks_(shrinks) {}
  // Any path opens, and each call hands the caller a new file that it owns.
  std::expected<std::unique_ptr<File>, FsError> Open(std::string_view) override {
    return std::make_unique<BrokenFile>(shrinks_);
  }

 private:
  bool shrinks_;
};

// Once the status line and Content-Length are out, a short body would be
// taken for the whole file; the answer must be abandoned instead.
TEST(FileServerErrors, ReadFailureAfterTheHeaderAbandons) {
  for (bool shrinks : {false, true}) {
    SCOPED_TRACE(shrinks ? "file shrank" : "read failed");
    Handler h = FileServer(std::make_shared<BrokenFs>(shrinks));
    Request r = NewRequest("GET", "/broken.txt");
    ResponseRecorder w;
    // The exception has to leave the handler, since a normal return would look like a finished
    // answer.
    EXPECT_THROW(h(w, r), std::runtime_error);
    // Shows that the full length had already been sent when the read failed, so no error status
    // could take its place.
    EXPECT_EQ(w.SentHeader.Get("Content-Length"), std::to_string(BrokenFile::kSize));
  }
}

}  // namespace
}  // namespace tessera::platform::http
