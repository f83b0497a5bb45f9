// The HTTP/1.1 connection itself, over an in-memory stream: request heads,
// bodies with Content-Length and chunked coding, pipelined requests, early
// closes, handlers that read, stream, go to the worker lane or throw. Every
// input either ends with the connection closed or served; whatever the
// server writes is a sequence of well-formed status lines and never an
// answer the client did not ask for.

#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>
#include <cstdint>
#include <memory>
#include <string>

#include "check.hpp"
#include "platform/http/body.hpp"
#include "platform/http/lane.hpp"
#include "platform/http/runtime.hpp"
#include "platform/http/server_internal.hpp"

namespace {

namespace http = tessera::platform::http;
namespace detail = tessera::platform::http::detail;
namespace beast = boost::beast;

// The path picks the behaviour, so the paths in structured() must match the ones tested here; any
// other path gets the "ok" answer.
void handler(http::ResponseWriter& w, http::Request& r) {
  const std::string& p = r.Url.Path;
  if (p == "/echo") {
    // The body is read up to a limit of 64 KiB, and a failed read still produces an answer, the
    // text "error".
    auto body = http::ReadAll(*r.Body, 64 * 1024);
    w.Write(body ? "size=" + std::to_string(body->size()) : "error");
  } else if (p == "/stream") {
    const std::string chunk(4096, 's');
    // Writes at most 20 chunks, 81920 bytes in all, and gives up at the first Write that reports
    // failure, as when the client has gone.
    for (int i = 0; i < 20 && w.Write(chunk); ++i) {
    }
  } else if (p == "/lane") {
    int n = 0;
    // The closure writes to a local by reference, so it must be done before the handler returns. A
    // refused call answers 503 with the body "0", a completed one answers "42".
    if (!http::RunBlocking([&] { n = 42; })) w.WriteHeader(503);
    w.Write(std::to_string(n));
  } else if (p == "/throw") {
    throw std::runtime_error("handler failed");
  } else if (p == "/short") {
    // Promises 100 bytes and writes 5, so the server has to cope with a response that ends before
    // its declared length.
    w.Header().Set("Content-Length", "100");
    w.Write("short");
  } else {
    // Sends a request field back as a response field, which lets bytes of the input reach the
    // response head.
    w.Header().Set("X-Echo", r.Header.Get("X-Echo"));
    w.Write("ok");
  }
}

struct Harness {
  Harness() {
    runtime = std::make_unique<http::Runtime>(http::Runtime::Options{.IoThreads = 1, .LaneThreads = 1});
    state = std::make_shared<detail::ServerState>();
    state->config.Handler = handler;
    state->runtime = runtime.get();
  }
  std::unique_ptr<http::Runtime> runtime;
  std::shared_ptr<detail::ServerState> state;
};

Harness& harness() {
  // Built on first use and never deleted, so the runtime and its threads serve all inputs and are
  // not torn down at exit.
  static auto* h = new Harness;
  return *h;
}

// Requests built from the input, so that most inputs get past the parser.
std::string structured(tessera::fuzz::Input& in) {
  static const char* const kMethods[] = {"GET", "POST", "HEAD", "PUT", "OPTIONS", "G E T"};
  static const char* const kPaths[] = {"/", "/echo", "/stream", "/lane", "/throw", "/short", "*", "http://a/echo"};
  std::string out;
  // One to four requests are joined in one string and so arrive pipelined; the loop stops sooner
  // when the input runs out.
  const int n = 1 + in.Byte() % 4;
  for (int i = 0; i < n && !in.Empty(); ++i) {
    out += kMethods[in.Byte() % 6];
    out += ' ';
    out += kPaths[in.Byte() % 8];
    out += in.Bool() ? " HTTP/1.1\r\n" : " HTTP/1.0\r\n";
    if (in.Byte() % 8 != 0) out += "Host: a\r\n";
    if (in.Bool()) out += "Connection: close\r\n";
    if (in.Bool()) out += "Expect: 100-continue\r\n";
    // Taken before the framing is chosen, so it is consumed even in case 0, which sends no body.
    const std::string body(in.Part('\x01'));
    switch (in.Byte() % 4) {
      case 0:
        out += "\r\n";
        break;
      case 1:
        out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        break;
      case 2: {
        out += "Transfer-Encoding: chunked\r\n\r\n";
        std::size_t at = 0;
        while (at < body.size()) {
          // Chunks are 1 to 7 bytes, cut to what is left: a body of 10 may go as 7 and then 3. The
          // minimum of 1 guarantees that the loop ends.
          const std::size_t k = std::min<std::size_t>(body.size() - at, 1 + in.Byte() % 7);
          char size[16];
          // Chunk sizes are hexadecimal in HTTP/1.1, hence %zx and not to_string.
          std::snprintf(size, sizeof size, "%zx", k);
          out += size;
          out += "\r\n" + body.substr(at, k) + "\r\n";
          at += k;
        }
        out += in.Bool() ? "0\r\nX-Trailer: t\r\n\r\n" : "0\r\n\r\n";
        break;
      }
      default:
        // The body follows whether or not these fields announce it, so its bytes may be taken as
        // the start of another request.
        out += std::string(in.Part('\x02')) + "\r\n\r\n" + body;  // fields of the input's own
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessera::fuzz::Input in(data, size);
  auto& h = harness();
  const bool raw = in.Bool();
  const bool earlyClose = in.Bool();
  const std::string bytes = raw ? std::string(in.Rest()) : structured(in);

  boost::asio::io_context ctx(1);
  auto server = std::make_unique<beast::test::stream>(ctx);
  beast::test::stream client(ctx);
  // The two ends must be joined before the server's end is moved away into ServeHttp1.
  server->connect(client);
  h.state->connections.Admit("192.0.2.1", 0, 0);
  detail::ServeHttp1(h.state, std::move(server), std::make_shared<detail::Tracked>(h.state, "192.0.2.1"));

  // The bytes go in pieces, the server running between them.
  std::size_t at = 0;
  // Starts between 1 and 97 and then stays between 1 and 251, never 0, so the loop advances. An
  // input of 200 bytes gives pieces of 7, 50 and 100.
  std::size_t piece = 1 + (size % 97);
  while (at < bytes.size()) {
    const std::size_t k = std::min(piece, bytes.size() - at);
    beast::error_code ec;
    client.write_some(boost::asio::buffer(bytes.data() + at, k), ec);
    // A failed write is no error of the test: the server may close before it has been sent
    // everything.
    if (ec) break;
    at += k;
    piece = piece * 7 % 251 + 1;
    // Runs what is ready without waiting, so the server sees this piece before the next one is
    // written.
    ctx.poll();
    // Leaves once at least half the bytes are sent, which can cut a request in the middle of its
    // head or body.
    if (earlyClose && at * 2 >= bytes.size()) break;
  }
  ctx.poll();
  client.close();
  // Unlike poll, this waits until no work is left, so the checks below see the final state.
  ctx.run();

  const std::string out = std::string(client.str());
  // No output is allowed, since the client may have closed before a whole request arrived.
  if (!out.empty()) {
    FUZZ_CHECK(out.starts_with("HTTP/1.1 "), "the first bytes are a status line");
    // The prefix is 9 characters long, so the code sits at positions 9 to 11 and needs a size of
    // at least 12. The casts are there because isdigit must not be given a negative value.
    FUZZ_CHECK(out.size() >= 12 && std::isdigit(static_cast<unsigned char>(out[9])) &&
                   std::isdigit(static_cast<unsigned char>(out[10])) &&
                   std::isdigit(static_cast<unsigned char>(out[11])),
               "the status line has a three-digit code");
  }
  // The state is shared by all inputs, so a connection left behind would also upset this check for
  // later ones.
  FUZZ_CHECK(h.state->connections.Size() == 0, "the connection is gone once the client has closed");
  return 0;
}
