// Reading a whole request body under a cap.

#include "platform/http/body.hpp"

#include <gtest/gtest.h>

#include "platform/http/request.hpp"

namespace http = tessera::platform::http;

namespace {

// A body of the given size that counts what was read from it.
class CountingBody final : public http::Body {
 public:
  explicit CountingBody(std::size_t size) : left_(size) {}
  // Gives at most what is left, so a drained body returns 0, which marks its end. With 5 left and
  // room for 10 it writes 5 and the next call gives 0.
  std::expected<std::size_t, std::string> Read(char* dst, std::size_t n) override {
    const std::size_t k = std::min(n, left_);
    std::fill_n(dst, k, 'x');
    left_ -= k;
    read += k;
    return k;
  }
  std::size_t read = 0;

 private:
  std::size_t left_;
};

// Fails on the first read, like a connection that breaks before the body is complete.
class FailingBody final : public http::Body {
 public:
  std::expected<std::size_t, std::string> Read(char*, std::size_t) override {
    return std::unexpected(std::string("unexpected EOF"));
  }
};

TEST(ReadBody, CapsAndLengths) {
  struct Case {
    std::string name;
    std::string contentLength;  // empty: none (chunked or HTTP/2)
    std::size_t size;
    std::size_t limit;
    int status;  // 0: read
    std::size_t maxRead;
  };
  // One byte past the cap is enough to know a body is too long, so with a cap of 10 a 16 MiB body
  // is read up to 11 bytes. The huge length does not fit in 64 bits and must still count as above
  // the cap.
  const std::vector<Case> cases = {
      {"small body", "5", 5, 10, 0, 5},
      {"exactly the cap", "10", 10, 10, 0, 10},
      {"announced above the cap is refused unread", "11", 11, 10, 413, 0},
      {"huge announced length", "99999999999999999999999", 1, 10, 413, 0},
      {"no length, within the cap", "", 10, 10, 0, 10},
      {"no length, past the cap stops one byte after it", "", 1 << 24, 10, 413, 11},
      {"default cap", "", (1 << 20) + 5, http::MaxBodyBytes, 413, (1 << 20) + 1},
      {"empty", "", 0, 10, 0, 0},
  };
  for (const auto& c : cases) {
    http::Request r = http::NewRequest("POST", "/Login");
    // The test keeps its own pointer to the body so that it can look at the read count after
    // ReadBody returns.
    auto body = std::make_shared<CountingBody>(c.size);
    r.Body = body;
    if (!c.contentLength.empty()) r.Header.Set("Content-Length", c.contentLength);
    auto got = http::ReadBody(r, c.limit);
    if (c.status == 0) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message;
      EXPECT_EQ(got->size(), c.size) << c.name;
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().status, c.status) << c.name;
    }
    EXPECT_LE(body->read, c.maxRead) << c.name;
  }
}

// A read error gives 400, not the 413 of an oversized body, and its text is passed on unchanged.
TEST(ReadBody, AFailedConnectionIsABadRequest) {
  http::Request r = http::NewRequest("POST", "/Login");
  r.Body = std::make_shared<FailingBody>();
  auto got = http::ReadBody(r);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 400);
  EXPECT_EQ(got.error().message, "unexpected EOF");
}

TEST(ReadBody, FormBodiesShareTheCap) {
  http::Request r = http::NewRequest("POST", "/OAuth2Callback?state=q");
  r.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  // One byte over the default cap, with no length announced, so the excess is found by reading.
  r.Body = std::make_shared<CountingBody>(http::MaxBodyBytes + 1);
  auto parsed = r.ParseForm();
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().status, 413);
  EXPECT_EQ(r.FormValue("state"), "q") << "the query still counts";

  http::Request ok = http::NewRequest("POST", "/OAuth2Callback", "state=s&code=c");
  ok.Header.Set("Content-Type", "application/x-www-form-urlencoded");
  EXPECT_TRUE(ok.ParseForm());
  EXPECT_EQ(ok.FormValue("code"), "c");
}

}  // namespace
