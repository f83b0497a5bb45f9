// The TLS stream on real sockets: deadlines, a request in the same flight as
// the end of the handshake, slow readers, close_notify and clients that reset
// in the middle of an answer.

#include "platform/http/tls_stream.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/write.hpp>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "platform/http/server.hpp"
#include "platform/http/throwaway_cert.hpp"

namespace tessera::platform::http {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The byte at offset i of a large answer, so that a lost or repeated piece shows.
char patternAt(std::size_t i) { return static_cast<char>('a' + (i * 7 + i / 16384) % 26); }

// A TLS client whose records pass through memory: it decides when its bytes
// meet the socket (the Finished together with a request), and can leave with
// a reset.
class Client {
 public:
  Client(int port, const std::string& alpn, int rcvbuf = 0) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return;
    ssl_ = SSL_new(ctx_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    const std::string protos = std::string(1, static_cast<char>(alpn.size())) + alpn;
    SSL_set_alpn_protos(ssl_, reinterpret_cast<const unsigned char*>(protos.data()),
                        static_cast<unsigned>(protos.size()));
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_connect_state(ssl_);
  }
  ~Client() {
    if (ssl_ != nullptr) SSL_free(ssl_);
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Completes the handshake; with holdLast the last flight stays in memory
  // until the next Send.
  bool Handshake(bool holdLast = false) {
    for (;;) {
      const int r = SSL_do_handshake(ssl_);
      if (r == 1) return holdLast || flush();
      if (SSL_get_error(ssl_, r) != SSL_ERROR_WANT_READ || !flush() || !fill()) return false;
    }
  }

  // Encrypts data and sends it with whatever is held, in one write.
  bool Send(std::string_view data) {
    std::size_t put = 0;
    if (!data.empty() && SSL_write_ex(ssl_, data.data(), data.size(), &put) != 1) return false;
    return flush();
  }

  enum class End { Data, CloseNotify, Eof };
  // Some plaintext, or how the server ended the connection.
  End Read(std::string& into) {
    char buf[16384];
    for (;;) {
      std::size_t got = 0;
      const int r = SSL_read_ex(ssl_, buf, sizeof buf, &got);
      if (r == 1) {
        into.append(buf, got);
        return End::Data;
      }
      const int e = SSL_get_error(ssl_, r);
      if (e == SSL_ERROR_ZERO_RETURN) return End::CloseNotify;
      if (e != SSL_ERROR_WANT_READ) return End::Eof;
      flush();
      if (!fill()) return End::Eof;
    }
  }

  // Reads until the server has sent `until` or ends the connection.
  End ReadUntil(std::string& into, std::string_view until) {
    while (into.find(until) == std::string::npos) {
      if (const End e = Read(into); e != End::Data) return e;
    }
    return End::Data;
  }

  // Leaves with a reset: the unread bytes are thrown away.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  bool flush() {
    char* p = nullptr;
    const long n = BIO_get_mem_data(out_, &p);
    for (long off = 0; off < n;) {
      const ssize_t w = ::send(fd_, p + off, static_cast<std::size_t>(n - off), MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += w;
    }
    (void)BIO_reset(out_);
    return true;
  }
  bool fill() {
    char buf[16384];
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      BIO_set_mem_eof_return(in_, 0);
      return false;
    }
    BIO_write(in_, buf, static_cast<int>(n));
    return true;
  }

  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  BIO* in_ = nullptr;
  BIO* out_ = nullptr;
  int fd_ = -1;
};

// HTTP/2 by hand: the preface, SETTINGS with a window that never blocks the
// server, and one GET in a header block of the static table.
std::string frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const std::size_t n = payload.size();
  std::string out = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                     static_cast<char>(type),    static_cast<char>(flags), static_cast<char>(stream >> 24),
                     static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  return out + std::string(payload);
}
std::string h2Get(const std::string& path) {
  std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  out += frame(4, 0, 0, std::string("\x00\x04\x7f\xff\xff\xff", 6));  // INITIAL_WINDOW_SIZE
  out += frame(8, 0, 0, std::string("\x7f\xff\x00\x00", 4));  // connection window
  std::string block = "\x82\x87";                                        // GET, https
  block += '\x44';                                                       // :path, literal
  block += static_cast<char>(path.size());
  block += path;
  block += "\x41\x09localhost";  // :authority
  out += frame(1, 0x5, 1, block);  // END_STREAM | END_HEADERS
  return out;
}
std::string h1Get(const std::string& path, bool close = false) {
  return "GET " + path + " HTTP/1.1\r\nHost: localhost\r\n" + (close ? "Connection: close\r\n" : "") + "\r\n";
}

class TlsStreamTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fs::path(MakeThrowAwayCertificate("tessera-tls"));
    ASSERT_FALSE(dir_->empty());
    curl_global_init(CURL_GLOBAL_ALL);
  }
  static void TearDownTestSuite() {
    fs::remove_all(*dir_);
    delete dir_;
  }

  // A bare server context on the suite's certificate, for streams made by hand.
  static asio::ssl::context serverContext() {
    asio::ssl::context ctx(asio::ssl::context::tls_server);
    ctx.use_certificate_chain_file((*dir_ / "c.pem").string());
    ctx.use_private_key_file((*dir_ / "k.pem").string(), asio::ssl::context::pem);
    return ctx;
  }

  // The server under test answers "/" with "hello", "/big" with kBig bytes
  // of the pattern.
  void startServer() {
    ServerConfig cfg;
    cfg.Addr = "127.0.0.1:0";
    cfg.CertFile = (*dir_ / "c.pem").string();
    cfg.KeyFile = (*dir_ / "k.pem").string();
    cfg.Handler = [](ResponseWriter& w, Request& r) {
      if (r.Url.Path != "/big") {
        w.Write("hello");
        return;
      }
      w.Header().Set("Content-Length", std::to_string(kBig));
      std::string chunk(64 * 1024, '\0');
      for (std::size_t off = 0; off < kBig; off += chunk.size()) {
        for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = patternAt(off + i);
        if (!w.Write(chunk)) return;
      }
    };
    server_ = std::make_unique<Server>(cfg);
    auto started = server_->StartTLS();
    ASSERT_TRUE(started) << started.error();
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
  }

  // A GET with libcurl over the protocol named, reading at most `rate` bytes
  // a second (0: at full speed).
  std::pair<long, std::string> curlGet(const std::string& path, bool h2, curl_off_t rate = 0) {
    std::string body;
    CURL* c = curl_easy_init();
    const std::string url = "https://127.0.0.1:" + std::to_string(server_->Port()) + path;
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_HTTP_VERSION, h2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
    if (rate > 0) curl_easy_setopt(c, CURLOPT_MAX_RECV_SPEED_LARGE, rate);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, +[](char* p, std::size_t s, std::size_t n, void* out) {
      static_cast<std::string*>(out)->append(p, s * n);
      return s * n;
    });
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    long code = 0;
    if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    curl_easy_cleanup(c);
    return {code, body};
  }

  static constexpr std::size_t kBig = 16 * 1024 * 1024;
  static fs::path* dir_;
  std::unique_ptr<Server> server_;
};

fs::path* TlsStreamTest::dir_ = nullptr;

bool isPattern(const std::string& body) {
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body[i] != patternAt(i)) return false;
  }
  return true;
}

// A deadline that passes while the stream waits ends the wait with a
// time-out and closes the descriptor; the client sees the connection end.
// That holds for a deadline set again after one was cleared (which drops
// the timer) and for the readable wait, which waits on its own.
TEST_F(TlsStreamTest, DeadlineEndsTheWaitAndClosesTheSocket) {
  struct Case {
    const char* name;
    bool handshakeFirst;  // else the deadline cuts the handshake
    bool clearedFirst;    // the handshake's deadline is cleared before the next is set
    bool readable;        // async_wait_readable instead of a read
  };
  for (const Case& tc : {Case{"handshake", false, false, false}, Case{"read", true, false, false},
                         Case{"read after the deadline was cleared", true, true, false},
                         Case{"readable wait", true, false, true},
                         Case{"readable wait after the deadline was cleared", true, true, true}}) {
    SCOPED_TRACE(tc.name);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ssl::context ctx = serverContext();

    const int port = acceptor.local_endpoint().port();
    std::promise<void> serverDone;
    auto clientSide = std::async(std::launch::async, [&] {
      Client c(port, "http/1.1");
      if (tc.handshakeFirst && !c.Handshake()) return std::string("handshake failed");
      serverDone.get_future().wait();
      std::string got;
      return c.Read(got) == Client::End::Data ? std::string("data") : std::string("ended");
    });

    detail::TlsStream stream(acceptor.accept(), ctx);
    boost::system::error_code result;
    bool open = true;
    auto& layer = stream.next_layer();
    auto afterHandshake = [&] {
      if (tc.clearedFirst) layer.expires_never();
      layer.expires_after(std::chrono::milliseconds(50));
      if (tc.readable) {
        stream.async_wait_readable([&](boost::system::error_code ec) {
          result = ec;
          open = layer.socket().is_open();
        });
        return;
      }
      static char buf[64];
      stream.async_read_some(asio::buffer(buf), [&](boost::system::error_code ec, std::size_t) {
        result = ec;
        open = layer.socket().is_open();
      });
    };
    if (tc.handshakeFirst) {
      layer.expires_after(std::chrono::seconds(20));
      stream.async_handshake(asio::const_buffer(), [&](boost::system::error_code ec) {
        ASSERT_FALSE(ec) << ec.message();
        afterHandshake();
      });
    } else {
      layer.expires_after(std::chrono::milliseconds(50));
      stream.async_handshake(asio::const_buffer(), [&](boost::system::error_code ec) {
        result = ec;
        open = layer.socket().is_open();
      });
    }
    io.run();
    serverDone.set_value();
    EXPECT_EQ(result, boost::beast::error::timeout);
    EXPECT_FALSE(open);
    EXPECT_EQ(clientSide.get(), "ended");
  }
}

// A write is cut into records, one per call into OpenSSL. Whatever the size,
// on a record's edge or beside it, the write reports every byte and the
// client gets them all, in order, while the server sends nothing after them
// and keeps the connection open.
TEST_F(TlsStreamTest, WriteArrivesWholeWithNothingAfterIt) {
  constexpr std::size_t kRecord = 16 * 1024;
  for (const std::size_t size : {std::size_t{1}, kRecord - 1, kRecord, kRecord + 1, 4 * kRecord, 5 * kRecord + 7}) {
    SCOPED_TRACE(size);
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ssl::context ctx = serverContext();
    const int port = acceptor.local_endpoint().port();
    auto clientSide = std::async(std::launch::async, [&] {
      Client c(port, "http/1.1");
      std::string got;
      if (c.Handshake()) {
        while (got.size() < size && c.Read(got) == Client::End::Data) {
        }
      }
      return got;
    });

    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = patternAt(i);
    // As the server sets it: nothing else holds a short segment back.
    auto socket = acceptor.accept();
    socket.set_option(asio::ip::tcp::no_delay(true));
    detail::TlsStream stream(std::move(socket), ctx);
    stream.next_layer().expires_after(std::chrono::seconds(20));
    boost::system::error_code result;
    std::size_t written = 0;
    bool done = false;
    stream.async_handshake(asio::const_buffer(), [&](boost::system::error_code ec) {
      if (ec) {
        result = ec;
        done = true;
        return;
      }
      asio::async_write(stream, asio::buffer(data), [&](boost::system::error_code ec, std::size_t n) {
        result = ec;
        written = n;
        done = true;
      });
    });
    // Not io.run(): the deadline's timer would keep it going.
    while (!done && io.run_one() > 0) {
    }
    EXPECT_FALSE(result) << result.message();
    EXPECT_EQ(written, size);
    // The socket stays open until the client has read what it waits for.
    const std::string got = clientSide.get();
    EXPECT_EQ(got.size(), size);
    EXPECT_TRUE(isPattern(got));
  }
}

// The client's first request travels in the same packet as its Finished:
// the server must find it in what it read with the handshake.
TEST_F(TlsStreamTest, RequestInTheHandshakesLastFlightIsServed) {
  startServer();
  struct Case {
    const char* alpn;
    std::string request;
  };
  for (const Case& tc : {Case{"http/1.1", h1Get("/", true)}, Case{"h2", h2Get("/")}}) {
    SCOPED_TRACE(tc.alpn);
    Client c(server_->Port(), tc.alpn);
    ASSERT_TRUE(c.Handshake(true));
    ASSERT_TRUE(c.Send(tc.request));
    std::string got;
    EXPECT_EQ(c.ReadUntil(got, "hello"), Client::End::Data) << got;
  }
}

// A client that reads slowly makes the server's writes stop half way; the
// answer still arrives whole and in order.
TEST_F(TlsStreamTest, LargeAnswerToASlowReaderArrivesWhole) {
  startServer();
  for (const bool h2 : {false, true}) {
    SCOPED_TRACE(h2 ? "h2" : "http/1.1");
    auto [code, body] = curlGet("/big", h2, 32 * 1024 * 1024);
    EXPECT_EQ(code, 200);
    EXPECT_EQ(body.size(), kBig);
    EXPECT_TRUE(isPattern(body));
  }
  // The same through a tiny receive window, read a record at a time.
  Client c(server_->Port(), "http/1.1", 8192);
  ASSERT_TRUE(c.Handshake());
  ASSERT_TRUE(c.Send(h1Get("/big", true)));
  std::string got;
  while (c.Read(got) == Client::End::Data) {
  }
  const auto head = got.find("\r\n\r\n");
  ASSERT_NE(head, std::string::npos);
  const std::string body = got.substr(head + 4);
  EXPECT_EQ(body.size(), kBig);
  EXPECT_TRUE(isPattern(body));
}

// An HTTP/1.1 connection that the server ends on purpose ends with
// close_notify, so that the client can tell it from a cut.
TEST_F(TlsStreamTest, GracefulCloseSendsCloseNotify) {
  startServer();
  Client c(server_->Port(), "http/1.1");
  ASSERT_TRUE(c.Handshake());
  ASSERT_TRUE(c.Send(h1Get("/", true)));
  std::string got;
  Client::End end;
  while ((end = c.Read(got)) == Client::End::Data) {
  }
  EXPECT_NE(got.find("hello"), std::string::npos);
  EXPECT_EQ(end, Client::End::CloseNotify);
}

// A client that resets in the middle of a large answer costs the server that
// connection only: no SIGPIPE, and the next clients are served.
TEST_F(TlsStreamTest, ResetMidAnswerLeavesTheServerServing) {
  // A SIGPIPE would end this process.
  auto* previous = std::signal(SIGPIPE, SIG_DFL);
  startServer();
  struct Case {
    const char* alpn;
    std::string request;
  };
  for (int round = 0; round < 3; ++round) {
    for (const Case& tc : {Case{"http/1.1", h1Get("/big")}, Case{"h2", h2Get("/big")}}) {
      SCOPED_TRACE(tc.alpn);
      Client c(server_->Port(), tc.alpn);
      ASSERT_TRUE(c.Handshake());
      ASSERT_TRUE(c.Send(tc.request));
      std::string got;
      while (got.size() < 256 * 1024 && c.Read(got) == Client::End::Data) {
      }
      EXPECT_GE(got.size(), 256 * 1024u);
      c.Reset();
    }
  }
  for (const char* alpn : {"http/1.1", "h2"}) {
    SCOPED_TRACE(alpn);
    Client c(server_->Port(), alpn);
    ASSERT_TRUE(c.Handshake());
    ASSERT_TRUE(c.Send(std::string(alpn) == "h2" ? h2Get("/") : h1Get("/", true)));
    std::string got;
    EXPECT_EQ(c.ReadUntil(got, "hello"), Client::End::Data);
  }
  std::signal(SIGPIPE, previous);
}

}  // namespace
}  // namespace tessera::platform::http
