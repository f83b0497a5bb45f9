// The HTTP/2 session glue over an in-memory transport: frames of every type,
// in any order, with header blocks that decode (built with nghttp2's own
// encoder from the input) or not. The server never crashes or leaks, always
// starts with its SETTINGS, and is gone once the client has closed.

#include <nghttp2/nghttp2.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstring>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "platform/http/body.hpp"
#include "platform/http/lane.hpp"
#include "platform/http/runtime.hpp"
#include "platform/http/server_internal.hpp"

namespace {

namespace asio = boost::asio;
namespace http = tessera::platform::http;
namespace detail = tessera::platform::http::detail;

void handler(http::ResponseWriter& w, http::Request& r) {
  const std::string& p = r.Url.Path;
  if (p == "/echo") {
    auto body = http::ReadAll(*r.Body, 256 * 1024);
    w.Write(body ? "size=" + std::to_string(body->size()) : "error");
  } else if (p == "/stream") {
    const std::string chunk(16384, 's');
    // Up to 131072 bytes, more than HTTP/2's initial flow-control window of 65535, so the handler
    // can run into a window the client has not opened further.
    for (int i = 0; i < 8 && w.Write(chunk); ++i) {
    }
  } else if (p == "/lane") {
    // The result is not looked at, so the answer is "lane" whether or not the closure ran.
    http::RunBlocking([] {});
    w.Write("lane");
  } else if (p == "/throw") {
    throw std::runtime_error("handler failed");
  } else {
    w.Write("ok");
  }
}

// Bytes from the client in the pieces given; what the server writes is kept.
class MemoryTransport final : public detail::Transport {
 public:
  // The context and the output string are held by reference and must outlive the transport; the
  // pieces are its own.
  MemoryTransport(asio::io_context& ctx, std::deque<std::string> in, std::string& out)
      : ctx_(ctx), in_(std::move(in)), out_(out) {}
  asio::any_io_executor Executor() override { return ctx_.get_executor(); }
  // One piece per wake, as the pieces would arrive from a socket.
  void WaitReadable(Ready done) override {
    // Posted, not called directly, so done runs from the event loop and not inside the caller. The
    // closure holds a plain this, so the transport must still exist when it runs.
    asio::post(ctx_, [this, done = std::move(done)] {
      // Set before done is called, so that a ReadNow made from inside done finds its piece.
      ready_ = true;
      done({});
    });
  }
  std::size_t ReadNow(asio::mutable_buffer into, boost::system::error_code& ec) override {
    // Tested before ready_, so the end of the input is reported even without a wake.
    if (closed_ || in_.empty()) {
      ec = asio::error::eof;
      return 0;
    }
    // Each read uses up the wake, so a second ReadNow without a new WaitReadable gets would_block,
    // as on a drained socket.
    if (!ready_) {
      ec = asio::error::would_block;
      return 0;
    }
    ready_ = false;
    auto& front = in_.front();
    const std::size_t n = std::min(into.size(), front.size());
    std::memcpy(into.data(), front.data(), n);
    // What did not fit stays at the front for the next wake: from a piece of 100 bytes, a 60-byte
    // buffer takes 60 and leaves 40.
    front.erase(0, n);
    if (front.empty()) in_.pop_front();
    return n;
  }
  void WriteAll(asio::const_buffer from, Done done) override {
    if (closed_) {
      // The failure is posted as well, so a caller sees its callback come later on both paths.
      asio::post(ctx_, [done = std::move(done)] { done(asio::error::broken_pipe, 0); });
      return;
    }
    // The bytes are copied at once, so the callback needs only their number and not the caller's
    // buffer.
    out_.append(static_cast<const char*>(from.data()), from.size());
    asio::post(ctx_, [done = std::move(done), n = from.size()] { done({}, n); });
  }
  void ShutdownSend() override {}
  // Only sets a flag: later reads give eof and later writes broken_pipe, while callbacks already
  // posted still run.
  void Close() override { closed_ = true; }

 private:
  asio::io_context& ctx_;
  std::deque<std::string> in_;
  std::string& out_;
  bool closed_ = false;
  bool ready_ = false;
};

struct Harness {
  Harness() {
    runtime = std::make_unique<http::Runtime>(http::Runtime::Options{.IoThreads = 1, .LaneThreads = 1});
    state = std::make_shared<detail::ServerState>();
    state->config.Handler = handler;
    state->config.MaxHeaderBytes = 16 * 1024;
    state->runtime = runtime.get();
    // Closing takes no wall-clock time here.
    state->linger = std::chrono::milliseconds(0);
    // Made here so that the first input already has an encoder to delete before it makes its own.
    nghttp2_hd_deflate_new(&deflater, 4096);
  }
  std::unique_ptr<http::Runtime> runtime;
  std::shared_ptr<detail::ServerState> state;
  nghttp2_hd_deflater* deflater = nullptr;
};

Harness& harness() {
  static auto* h = new Harness;
  return *h;
}

// Appends one frame without judging it: type, flags and stream may be an invalid combination,
// which is what the server has to withstand.
void frame(std::string& out, std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::string_view payload) {
  const std::size_t n = payload.size();
  // The HTTP/2 frame header in network byte order: 24 bits of length, type, flags, 31 bits of
  // stream. A payload of 300 bytes gives the length bytes 0, 1, 44. The 0x7f mask clears the
  // reserved bit.
  const char hd[9] = {static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n),
                      static_cast<char>(type),    static_cast<char>(flags), static_cast<char>((stream >> 24) & 0x7f),
                      static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
  out.append(hd, 9);
  out.append(payload);
}

// A header block that decodes: a request with fields from the input.
std::string headerBlock(tessera::fuzz::Input& in) {
  // An empty method or path still encodes correctly, so the block decodes and it is left to the
  // server to judge the request.
  static const char* const kMethods[] = {"GET", "POST", "HEAD", "CONNECT", ""};
  static const char* const kPaths[] = {"/", "/echo", "/stream", "/lane", "/throw", "*", ""};
  std::vector<std::pair<std::string, std::string>> fields = {
      {":method", kMethods[in.Byte() % 5]}, {":path", kPaths[in.Byte() % 7]}, {":scheme", "https"}};
  if (in.Byte() % 4 != 0) fields.emplace_back(":authority", "a.example");
  const int extra = in.Byte() % 4;
  for (int i = 0; i < extra; ++i) fields.emplace_back(std::string(in.Part('\x03')), std::string(in.Part('\x04')));
  if (in.Bool()) fields.emplace_back("content-length", std::to_string(in.Byte()));
  std::vector<nghttp2_nv> nva;
  // The nva entries point into the strings of fields, so the loop must go by reference and fields
  // must not change until the block is encoded.
  for (auto& [k, v] : fields) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(k.data()), reinterpret_cast<std::uint8_t*>(v.data()), k.size(),
                   v.size(), NGHTTP2_NV_FLAG_NONE});
  }
  auto* d = harness().deflater;
  // Sized for the worst case and cut to the real length afterwards.
  std::string out(nghttp2_hd_deflate_bound(d, nva.data(), nva.size()), '\0');
  const auto n = nghttp2_hd_deflate_hd(d, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), nva.data(),
                                       nva.size());
  // A negative result is an nghttp2 error and becomes an empty block.
  out.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tessera::fuzz::Input in(data, size);
  auto& h = harness();
  // Each input has its own encoder state, as a new connection would.
  nghttp2_hd_deflate_del(h.deflater);
  // HPACK state builds up from block to block, so this must come before the first headerBlock
  // call; a table left from the last input would refer to entries the new session never saw.
  nghttp2_hd_deflate_new(&h.deflater, 4096);

  std::string wire;
  // One byte value in eight leaves out the client preface, so the server also meets a peer that
  // does not open as HTTP/2 requires.
  if (in.Byte() % 8 != 0) wire = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  if (in.Bool()) frame(wire, NGHTTP2_SETTINGS, 0, 0, "");
  while (!in.Empty()) {
    // Gives 0 to 10, one past CONTINUATION (9), the last type of the core protocol.
    const std::uint8_t type = in.Byte() % 11;
    const std::uint8_t flags = in.Byte();
    // Mostly the odd numbers 1 to 15, the kind a client opens, so that frames often meet on the
    // same stream; a byte of 3 gives stream 7. Otherwise the number comes from the input.
    const std::uint32_t stream = in.Byte() % 4 == 0 ? static_cast<std::uint32_t>(in.Uint(4)) : (in.Byte() % 8) * 2 + 1;
    if (type == NGHTTP2_HEADERS && in.Byte() % 4 != 0) {
      // Only these two flags are kept: with PADDED or PRIORITY set, the first bytes of the block
      // would be read as padding length or priority and the block would no longer decode.
      frame(wire, type, static_cast<std::uint8_t>((flags & (NGHTTP2_FLAG_END_STREAM | NGHTTP2_FLAG_END_HEADERS)) |
                                                  (in.Bool() ? NGHTTP2_FLAG_END_HEADERS : 0)),
            stream, headerBlock(in));
    } else {
      frame(wire, type, flags, stream, in.Part('\x05'));
    }
  }
  // The bytes arrive in pieces of changing size.
  std::deque<std::string> pieces;
  std::size_t piece = 1 + size % 61;
  // The order in the step matters: at moves by the piece just cut, and only then does the length
  // change. An input of 10 bytes gives pieces of 11, 56 and 27; the length is never 0, and substr
  // shortens the last one.
  for (std::size_t at = 0; at < wire.size(); at += piece, piece = piece * 5 % 127 + 1)
    pieces.push_back(wire.substr(at, piece));

  asio::io_context ctx(1);
  std::string out;
  h.state->connections.Admit("192.0.2.1", 0, 0);
  detail::ServeHttp2(h.state, std::make_unique<MemoryTransport>(ctx, std::move(pieces), out), "192.0.2.1:1234",
                     std::make_shared<detail::Tracked>(h.state, "192.0.2.1"));
  // Ends when nothing is left to run: once the pieces are used up, reads give eof, which stands
  // for the client closing.
  ctx.run();

  // Byte 3 of a frame header is the type, after three bytes of length, and 9 bytes make a whole
  // header. This holds for input without a preface too.
  FUZZ_CHECK(out.size() >= 9 && out[3] == NGHTTP2_SETTINGS, "the server speaks first, with its SETTINGS");
  FUZZ_CHECK(h.state->connections.Size() == 0, "the session is gone once the client has closed");
  return 0;
}
