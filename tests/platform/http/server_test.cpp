#include "platform/http/server.hpp"
#include "platform/http/http2_client.hpp"
#include "platform/http/throwaway_cert.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace tessera::platform::http {
namespace {

namespace fs = std::filesystem;

// code stays 0 when no status line arrived, and rc then tells why. connects counts the new
// connections curl opened for this transfer, so 0 means that an existing one was reused.
struct Reply {
  long code = 0;
  std::string headers;
  std::string body;
  CURLcode rc = CURLE_OK;
  long connects = 0;
};

// Serves as curl's callback for both body and header data, which may come in several pieces. It
// must return the full byte count, since curl aborts the transfer on any other number.
std::size_t append(char* p, std::size_t s, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(p, s * n);
  return s * n;
}

// A real server on a free port, TLS with a throw-away certificate or plain.
class ServerTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. dir_ is a plain pointer owned by the suite and
  // is deleted in TearDownTestSuite after the files are gone.
  static void SetUpTestSuite() {
    dir_ = new fs::path(MakeThrowAwayCertificate("tessera-srv"));
    ASSERT_FALSE(dir_->empty());
    curl_global_init(CURL_GLOBAL_ALL);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  void start(Handler h, bool tls = true) {
    ServerConfig cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.Handler = std::move(h);
    cfg.CertFile = (*dir_ / "c.pem").string();
    cfg.KeyFile = (*dir_ / "k.pem").string();
    server_ = std::make_unique<Server>(cfg);
    tls_ = tls;
    auto started = tls ? server_->StartTLS() : server_->Start();
    ASSERT_TRUE(started) << started.error();
  }

  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  Reply request(const std::string& method, const std::string& path, const std::string& body = {},
                std::vector<std::string> headers = {}, CURL* reuse = nullptr) {
    Reply r;
    // A handle passed in belongs to the caller, who keeps it alive between requests so that its
    // connection can be reused. Otherwise one is made here and cleaned up at the end.
    CURL* c = reuse ? reuse : curl_easy_init();
    const std::string url =
        std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(server_->Port()) + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    // No authority vouches for the throw-away certificate, so peer and host name checks are turned
    // off.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    // Over TLS curl could otherwise agree on HTTP/2, where chunked encoding doesn't exist and
    // header lines look different.
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 20L);
    // Changing just the method word to HEAD would leave curl waiting for the body that
    // Content-Length announces. NOBODY tells it that none will follow.
    if (method == "HEAD")
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    else
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (!body.empty()) {
      // curl keeps this pointer without copying the data, so body must live until the transfer is
      // done. The explicit size allows zero bytes inside it.
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    } else if (reuse) {
      curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);  // a reused handle must forget the last body
    }
    curl_slist* list = nullptr;
    for (auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
    r.rc = curl_easy_perform(c);
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.code);
    curl_easy_getinfo(c, CURLINFO_NUM_CONNECTS, &r.connects);
    // The list must outlive the transfer, and a reused handle must not keep a pointer to it once
    // it is freed, so the option is cleared first.
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
    curl_slist_free_all(list);
    if (!reuse) curl_easy_cleanup(c);
    return r;
  }

  static fs::path* dir_;
  std::unique_ptr<Server> server_;
  bool tls_ = true;
};

fs::path* ServerTest::dir_ = nullptr;

bool hasHeader(const Reply& r, const std::string& line) {
  // The line end is part of the match, so "Content-Length: 8" doesn't match a header saying
  // "Content-Length: 80". Letter case counts.
  return r.headers.find(line + "\r\n") != std::string::npos;
}

TEST_F(ServerTest, BufferedAnswersCarryContentLengthAndDefaults) {
  start([](ResponseWriter& w, Request& r) {
    if (r.Url.Path == "/json") w.Write("{\"a\":1}\n");
    if (r.Url.Path == "/html") w.Write("<!DOCTYPE html><p>x</p>");
    // "/empty" writes nothing
  });
  struct Case {
    std::string path;
    std::string wantLength;
    std::string wantType;  // empty: no Content-Type at all
  };
  // The lengths are the byte counts of the bodies: 7 characters and a newline make 8, and the HTML
  // is 15 for the doctype plus 8 for the paragraph. An answer without a body still gets a length
  // of 0, but no type.
  for (const auto& c : std::vector<Case>{{"/json", "8", "text/plain; charset=utf-8"},
                                         {"/html", "23", "text/html; charset=utf-8"},
                                         {"/empty", "0", ""}}) {
    Reply r = request("GET", c.path);
    EXPECT_EQ(r.code, 200) << c.path;
    EXPECT_TRUE(hasHeader(r, "Content-Length: " + c.wantLength)) << c.path << r.headers;
    EXPECT_NE(r.headers.find("Date: "), std::string::npos) << c.path;
    if (c.wantType.empty()) {
      EXPECT_EQ(r.headers.find("Content-Type"), std::string::npos) << c.path;
    } else {
      EXPECT_TRUE(hasHeader(r, "Content-Type: " + c.wantType)) << c.path << r.headers;
    }
  }
}

TEST_F(ServerTest, LongAnswersAreStreamedInChunks) {
  const std::string big(300 * 1024, 'x');
  start([&](ResponseWriter& w, Request&) {
    // 307200 bytes go out in 308 writes, the last one of 200 bytes, since substr stops at the end.
    // No Content-Length is set, so the server can't announce one once it has to send before the
    // handler is done.
    for (std::size_t i = 0; i < big.size(); i += 1000) w.Write(std::string_view(big).substr(i, 1000));
  });
  Reply r = request("GET", "/");
  EXPECT_EQ(r.code, 200);
  EXPECT_TRUE(hasHeader(r, "Transfer-Encoding: chunked")) << r.headers;
  EXPECT_EQ(r.body, big);
}

// After WriteHeader the handler still sees the fields it set, and what it
// changes then never reaches the wire; nor does it see what only the wire
// gets, also once the head went out early.
TEST_F(ServerTest, FieldsSetAfterTheStatusStayOffTheWire) {
  // The handler runs on a server thread while the test reads the map on its own, so both sides
  // take this lock.
  std::mutex mu;
  std::map<std::string, std::string> seen;  // path -> what the handler saw afterwards
  start([&](ResponseWriter& w, Request& r) {
    w.Header().Set("X-Early", "early");
    w.WriteHeader(200);
    if (r.Url.Path == "/flushed") {
      w.Write("start ");
      w.Flush();
    }
    // The expected "early|||" means that X-Early is visible, while Date, Transfer-Encoding and
    // Content-Length all read as empty.
    std::string view = w.Header().Get("X-Early") + "|" + w.Header().Get("Date") + "|" +
                       w.Header().Get("Transfer-Encoding") + "|" + w.Header().Get("Content-Length");
    w.Header().Set("X-Late", "late");
    w.Header().Del("X-Early");
    w.Write("body");
    std::lock_guard lock(mu);
    seen[r.Url.Path] = view;
  });
  for (const std::string path : {"/buffered", "/flushed"}) {
    SCOPED_TRACE(path);
    Reply r = request("GET", path);
    EXPECT_EQ(r.code, 200);
    EXPECT_TRUE(hasHeader(r, "X-Early: early")) << r.headers;
    EXPECT_EQ(r.headers.find("X-Late"), std::string::npos) << r.headers;
    EXPECT_EQ(r.body, path == "/flushed" ? "start body" : "body");
    std::lock_guard lock(mu);
    EXPECT_EQ(seen[path], "early|||");
  }
}

TEST_F(ServerTest, HeadAnswersHaveNoBody) {
  start([](ResponseWriter& w, Request& r) {
    if (r.Url.Path == "/typed") w.Header().Set("Content-Type", "text/css");
    w.Write("<!DOCTYPE html><p>hello</p>");
  });
  // The same header as GET would get, the sniffed type included.
  for (const auto& [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"/typed", "text/css"}, {"/sniffed", "text/html; charset=utf-8"}}) {
    Reply r = request("HEAD", path);
    EXPECT_EQ(r.code, 200) << path;
    // The length is that of the body the handler wrote, 15 + 12 = 27 bytes, although none of it is
    // sent.
    EXPECT_TRUE(hasHeader(r, "Content-Length: 27")) << r.headers;
    EXPECT_TRUE(hasHeader(r, "Content-Type: " + type)) << r.headers;
    EXPECT_EQ(r.body, "") << path;
  }
}

TEST_F(ServerTest, RequestBodyStreamsToTheHandler) {
  start([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.Body);
    w.Write(body ? std::to_string(body->size()) + " " + std::to_string(body->find('y')) : body.error());
  });
  std::string sent(2 * 1024 * 1024, 'x');
  // The single marker in the last byte shows that the body arrived whole and in order: the handler
  // should answer "2097152 2097151".
  sent.back() = 'y';
  Reply r = request("POST", "/", sent);
  EXPECT_EQ(r.body, std::to_string(sent.size()) + " " + std::to_string(sent.size() - 1));
}

// Over TLS a head is parsed from the bytes of its first read where it can:
// every way a head can be cut across reads and records must still give the
// same requests, with what follows a head (its body, the next request) kept.
TEST_F(ServerTest, HeadsOverTlsAreServedHoweverTheyAreCut) {
  start([](ResponseWriter& w, Request& r) {
    auto body = ReadAll(*r.Body);
    w.Write(r.Method + " " + r.Url.Path + " " + std::to_string(r.Header.Get("X-Pad").size()) + " " +
            (body ? *body : body.error()) + ";");
  });
  const std::string pad(6000, 'p');  // a head longer than the first read of one
  struct Case {
    std::string name;
    std::vector<std::string> writes;  // each its own TLS record
    int answers;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"whole", {"GET /a HTTP/1.1\r\nHost: x\r\n\r\n"}, 1, "GET /a 0 ;"},
      {"with its body", {"POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello"}, 1, "POST /b 0 hello;"},
      {"two in one record",
       {"GET /c HTTP/1.1\r\nHost: x\r\n\r\nPOST /d HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nhi"},
       2,
       "GET /c 0 ;POST /d 0 hi;"},
      {"cut in the request line", {"GET /e HT", "TP/1.1\r\nHost: x\r\n\r\n"}, 1, "GET /e 0 ;"},
      {"cut before its end", {"GET /f HTTP/1.1\r\nHost: x\r\n\r", "\n"}, 1, "GET /f 0 ;"},
      {"longer than a first read", {"GET /g HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "\r\n\r\n"}, 1, "GET /g 6000 ;"},
      {"long, then another",
       {"GET /h HTTP/1.1\r\nHost: x\r\nX-Pad: " + pad + "\r\n\r\nGET /i HTTP/1.1\r\nHost: x\r\n\r\n"},
       2,
       "GET /h 6000 ;GET /i 0 ;"},
  };
  for (const auto& c : cases) {
    h2test::TlsConn conn(server_->Port(), {"http/1.1"});
    for (const auto& part : c.writes) {
      ASSERT_TRUE(conn.WriteAll(part.data(), part.size())) << c.name;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // more cuts, not needed to pass
    }
    // The answers' bodies, in order, each by its Content-Length.
    std::string in;
    std::string bodies;
    int got = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (got < c.answers && std::chrono::steady_clock::now() < end) {
      const auto headEnd = in.find("\r\n\r\n");
      if (headEnd != std::string::npos) {
        const auto at = in.find("Content-Length: ");
        ASSERT_TRUE(at != std::string::npos && at < headEnd) << c.name << ": " << in;
        const std::size_t len = std::stoul(in.substr(at + 16));
        if (in.size() >= headEnd + 4 + len) {
          bodies += in.substr(headEnd + 4, len);
          in.erase(0, headEnd + 4 + len);
          ++got;
          continue;
        }
      }
      char buf[16384];
      const int n = conn.Read(buf, sizeof buf, std::chrono::milliseconds(200));
      ASSERT_GE(n, 0) << c.name << ": closed after " << got << " answers";
      in.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_EQ(bodies, c.want) << c.name;
    EXPECT_EQ(in, "") << c.name;
  }
}

TEST_F(ServerTest, KeepAliveReusesTheConnectionEvenWhenTheBodyIsUnread) {
  start([](ResponseWriter& w, Request& r) { w.Write(r.Url.Path); });
  CURL* c = curl_easy_init();
  // The handler ignores these 1000 bytes. If they were left in the connection, they would be taken
  // for the start of the next request.
  Reply a = request("POST", "/one", std::string(1000, 'b'), {}, c);
  Reply b = request("GET", "/two", {}, {}, c);
  curl_easy_cleanup(c);
  EXPECT_EQ(a.body, "/one");
  EXPECT_EQ(b.body, "/two");
  EXPECT_EQ(b.connects, 0) << "second request should reuse the connection";
}

TEST_F(ServerTest, HandlerExceptionAbandonsTheRequestOnly) {
  start([](ResponseWriter& w, Request& r) {
    if (r.Url.Path == "/boom") throw std::runtime_error("failed to connect database");
    w.Write("fine");
  });
  testing::internal::CaptureStderr();
  Reply bad = request("GET", "/boom");
  // The client can notice the dropped connection before the server has written its log line, so
  // the capture is held open a little longer.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(bad.rc, CURLE_OK) << "no answer expected, got " << bad.code;
  EXPECT_NE(err.find("http: panic serving 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find(": failed to connect database"), std::string::npos) << err;
  // A second request on a new connection shows that the exception ended neither the server nor its
  // threads.
  EXPECT_EQ(request("GET", "/ok").body, "fine");
}

TEST_F(ServerTest, MalformedHostIsRefusedBeforeTheHandler) {
  bool called = false;
  start([&](ResponseWriter& w, Request&) {
    called = true;
    w.Write("x");
  });
  for (const std::string host : {"a\"b", "x<script>", "h o"}) {
    Reply r = request("GET", "/", {}, {"Host: " + host});
    EXPECT_EQ(r.code, 400) << host;
  }
  // This must come before the last request, whose valid Host does reach the handler and sets the
  // flag.
  EXPECT_FALSE(called);
  EXPECT_EQ(request("GET", "/", {}, {"Host: good.example:8443"}).code, 200);
}

TEST_F(ServerTest, RequestFieldsSeenByTheHandler) {
  Request seen;
  // The request is copied out because the reference is meant for the handler's run alone. The
  // false selects plain HTTP, which is why Tls is expected to be unset below.
  start([&](ResponseWriter&, Request& r) { seen = r; }, false);
  request("GET", "/a%20b/c?x=1", {}, {"Host: app.example:81", "User-Agent: probe"});
  EXPECT_EQ(seen.Method, "GET");
  EXPECT_EQ(seen.Url.Path, "/a b/c");
  EXPECT_EQ(seen.Url.RawQuery, "x=1");
  EXPECT_EQ(seen.Host, "app.example:81");
  EXPECT_EQ(seen.UserAgent(), "probe");
  EXPECT_TRUE(seen.RemoteAddr.starts_with("127.0.0.1:")) << seen.RemoteAddr;
  EXPECT_FALSE(seen.Tls);
}

TEST_F(ServerTest, FormValuesPreferTheBody) {
  start([](ResponseWriter& w, Request& r) { w.Write(r.FormValue("state") + "|" + r.FormValue("code")); });
  // "state" is in both places and the body's value wins; "code" is in the query alone and is still
  // found.
  Reply r = request("POST", "/cb?state=query&code=c1", "state=body",
                    {"Content-Type: application/x-www-form-urlencoded"});
  EXPECT_EQ(r.body, "body|c1");
}

// A value or a name that would end the field line early never reaches the
// wire as it is: line breaks and NULs become spaces, invalid names are dropped.
TEST_F(ServerTest, FieldsThatWouldBreakTheHeadAreMended) {
  struct Case {
    std::string name, value, wantLine;
  };
  const std::vector<Case> cases = {
      {"X-Crlf", "a\r\nX-Injected: 1", "X-Crlf: a  X-Injected: 1"},
      {"X-Lf", "b\nX-Injected: 2", "X-Lf: b X-Injected: 2"},
      {"X-Nul", std::string("c\0d", 3), "X-Nul: c d"},
      {"X-Plain", "nothing to mend", "X-Plain: nothing to mend"},
  };
  start(
      [&](ResponseWriter& w, Request&) {
        for (const auto& c : cases) w.Header().Set(c.name, c.value);
        w.Header().Set("Bad Name", "x");
        w.Write("ok");
      },
      false);
  Reply r = request("GET", "/");
  EXPECT_EQ(r.body, "ok");
  for (const auto& c : cases) EXPECT_TRUE(hasHeader(r, c.wantLine)) << c.name << "\n" << r.headers;
  EXPECT_EQ(r.headers.find("\nX-Injected"), std::string::npos) << r.headers;
  EXPECT_EQ(r.headers.find("Bad Name"), std::string::npos) << r.headers;
}

std::string threadName() {
  std::ostringstream out;
  out << std::this_thread::get_id();
  return out.str();
}

// A plain connection of our own: one request, the body of its answer.
class RawClient {
 public:
  explicit RawClient(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~RawClient() {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Get() {
    const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
    if (fd_ < 0 || ::send(fd_, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) return {};
    std::string in;
    for (;;) {
      const auto end = in.find("\r\n\r\n");
      if (end != std::string::npos) {
        const auto at = in.find("Content-Length: ");
        if (at == std::string::npos || at > end) return {};
        const std::size_t len = std::stoul(in.substr(at + 16));
        if (in.size() >= end + 4 + len) return in.substr(end + 4, len);
      }
      char buf[4096];
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return {};
      in.append(buf, static_cast<std::size_t>(n));
    }
  }
  // True once the server has ended the connection (end of stream or reset).
  bool ClosedByServer() {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1) return false;
    char c;
    return ::recv(fd_, &c, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
};

// The kernel's hash would put connections on the I/O threads unevenly; each
// goes to the thread serving the fewest, and stays there.
TEST_F(ServerTest, ConnectionsAreSpreadEvenlyOverTheIoThreads) {
  for (const bool tls : {true, false}) {
    start([](ResponseWriter& w, Request&) { w.Write(threadName()); }, tls);
    std::vector<CURL*> handles;
    std::map<std::string, int> perThread;
    for (int i = 0; i < 8; ++i) {
      handles.push_back(curl_easy_init());
      Reply r = request("GET", "/", {}, {}, handles.back());
      ASSERT_EQ(r.code, 200) << tls;
      ++perThread[r.body];
      Reply again = request("GET", "/", {}, {}, handles.back());
      EXPECT_EQ(again.connects, 0) << tls;
      EXPECT_EQ(again.body, r.body) << "a connection changed threads, tls " << tls;
    }
    for (CURL* c : handles) curl_easy_cleanup(c);
    ASSERT_EQ(perThread.size(), 2u) << tls;
    for (const auto& [thread, n] : perThread) EXPECT_EQ(n, 4) << thread << " tls " << tls;
    TearDown();
    server_.reset();
  }
}

// Connections handed to another thread are closed by the shutdown like the
// rest.
TEST_F(ServerTest, ShutdownClosesConnectionsOnEveryThread) {
  start([](ResponseWriter& w, Request&) { w.Write(threadName()); }, false);
  std::vector<std::unique_ptr<RawClient>> clients;
  std::set<std::string> threads;
  for (int i = 0; i < 6; ++i) {
    clients.push_back(std::make_unique<RawClient>(server_->Port()));
    const std::string t = clients.back()->Get();
    ASSERT_FALSE(t.empty());
    threads.insert(t);
  }
  EXPECT_EQ(threads.size(), 2u);
  server_->Shutdown(std::chrono::milliseconds(2000));
  for (auto& c : clients) EXPECT_TRUE(c->ClosedByServer());
}

// Each I/O thread listens on the port with SO_REUSEPORT; a second server must
// still find the port taken instead of sharing its connections. Once the first
// is gone, the port is free again at once.
TEST_F(ServerTest, APortAnotherServerListensOnIsTaken) {
  start([](ResponseWriter& w, Request&) { w.Write("first"); });
  const std::string port = std::to_string(server_->Port());
  ASSERT_EQ(request("GET", "/").code, 200);
  for (const std::string addr : {"127.0.0.1:" + port, ":" + port}) {
    ServerConfig cfg;
    cfg.Addr = addr;
    cfg.Handler = [](ResponseWriter& w, Request&) { w.Write("second"); };
    Server second(cfg);
    auto started = second.Start();
    ASSERT_FALSE(started) << addr;
    EXPECT_NE(started.error().find("bind: address already in use"), std::string::npos) << addr << ": " << started.error();
  }
  EXPECT_EQ(request("GET", "/").body, "first");
  server_->Shutdown();
  ServerConfig cfg;
  cfg.Addr = "127.0.0.1:" + port;
  cfg.Handler = [](ResponseWriter& w, Request&) { w.Write("second"); };
  server_ = std::make_unique<Server>(cfg);
  auto started = server_->Start();
  ASSERT_TRUE(started) << started.error();
  tls_ = false;
  EXPECT_EQ(request("GET", "/").body, "second");
}

}  // namespace
}  // namespace tessera::platform::http
