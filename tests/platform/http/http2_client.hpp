/*
 * Runs HTTP/2 exchanges against a loopback server from the calling thread alone. TlsConn moves
 * bytes over TLS, and H2Client passes them to an nghttp2 session whose callbacks fill one
 * H2Response per stream id. Submit, Reset and Consume do not write to the socket themselves;
 * frames leave when RunUntil or Wait pumps, so a test submits, waits and then inspects the
 * response. TestCertificate stands apart and supplies the key and certificate files.
 */
#pragma once

// A small blocking HTTP/2 client over OpenSSL and nghttp2 for tests that need
// control the usual clients do not give: windows that never open, several
// streams on one connection, raw frames, the codes of resets and GOAWAY.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <nghttp2/nghttp2.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tessera::platform::http::h2test {

// A self-signed certificate for 127.0.0.1/localhost, made once per process.
struct TestCertificate {
  std::string dir, cert, key;
  // The static's initializer runs once, even with concurrent callers. If it throws, the static
  // stays uninitialized and the next call tries again.
  static const TestCertificate& Get() {
    static TestCertificate c = [] {
      TestCertificate t;
      char tmpl[] = "/tmp/tessera-h2-XXXXXX";
      if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp");
      t.dir = tmpl;
      t.cert = t.dir + "/cert.pem";
      t.key = t.dir + "/key.pem";
      // Makes an unencrypted EC key and a certificate valid for two days, naming both localhost
      // and 127.0.0.1. Error output is discarded, so the exit status is the only sign of failure.
      const std::string cmd =
          "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj "
          "/CN=localhost "
          "-addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
          t.key + " -out " + t.cert + " 2>/dev/null";
      if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl req failed");
      return t;
    }();
    return c;
  }
};

// One TLS connection to 127.0.0.1:port offering the given ALPN list.
class TlsConn {
 public:
  TlsConn(int port, const std::vector<std::string>& alpn = {"h2"}) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    std::string wire;
    for (const auto& p : alpn) {
      // ALPN lists carry a length byte before each name: "h2" becomes the bytes 2, 'h', '2'. A
      // name must therefore be 1 to 255 bytes long.
      wire += static_cast<char>(p.size());
      wire += p;
    }
    SSL_CTX_set_alpn_protos(ctx_, reinterpret_cast<const unsigned char*>(wire.data()),
                            static_cast<unsigned>(wire.size()));
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("connect");
    int one = 1;
    // Sends small frames at once instead of holding them back to be merged.
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ssl_ = SSL_new(ctx_);
    SSL_set_fd(ssl_, fd_);
    SSL_set_tlsext_host_name(ssl_, "localhost");
    if (SSL_connect(ssl_) != 1) throw std::runtime_error("TLS handshake failed");
  }
  ~TlsConn() {
    // SSL_set_fd does not hand over ownership of the descriptor, so it is closed separately after
    // the TLS objects are freed.
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
  }
  TlsConn(const TlsConn&) = delete;
  TlsConn& operator=(const TlsConn&) = delete;

  [[nodiscard]] std::string Alpn() const {
    const unsigned char* p = nullptr;
    unsigned n = 0;
    // The selected name is not NUL-terminated, so the copy relies on n.
    SSL_get0_alpn_selected(ssl_, &p, &n);
    return {reinterpret_cast<const char*>(p), n};
  }
  bool WriteAll(const void* data, std::size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
      const int w = SSL_write(ssl_, p, static_cast<int>(n));
      if (w <= 0) return false;
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return true;
  }
  // Bytes read within timeout: >0 data, 0 nothing yet, -1 closed or failed.
  int Read(void* buf, int n, std::chrono::milliseconds timeout) {
    // Decrypted bytes may already wait inside OpenSSL, where poll cannot see them; polling first
    // could then sit out the whole timeout with data at hand.
    if (SSL_pending(ssl_) == 0) {
      pollfd p{fd_, POLLIN, 0};
      const int rc = ::poll(&p, 1, static_cast<int>(timeout.count()));
      if (rc == 0) return 0;
      if (rc < 0) return -1;
    }
    const int r = SSL_read(ssl_, buf, n);
    if (r > 0) return r;
    const int err = SSL_get_error(ssl_, r);
    // Something arrived but held no application data yet, which callers treat like a timeout.
    if (err == SSL_ERROR_WANT_READ) return 0;
    return -1;
  }

 private:
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  int fd_ = -1;
};

struct H2Response {
  int status = 0;
  int informational = 0;                                     // 1xx header blocks before the answer
  std::vector<std::pair<std::string, std::string>> headers;  // as on the wire
  std::string body;
  bool closed = false;
  std::uint32_t resetCode = 0;  // error code of the stream's close
  bool reset = false;           // closed by RST_STREAM (or the connection)
  // Returns the first match, compared by exact case; HTTP/2 sends names in lower case. A missing
  // name gives an empty string, so use Has to tell it from an empty value.
  [[nodiscard]] std::string Header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return v;
    }
    return {};
  }
  [[nodiscard]] bool Has(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return true;
    }
    return false;
  }
};

// An nghttp2 client session over one TlsConn, pumped from the test thread.
class H2Client {
 public:
  struct Options {
    // Initial stream window; with manualWindow the client never opens it
    // again unless Consume is called.
    std::uint32_t initialWindow = 65535;
    bool manualWindow = false;
  };

  // A separate overload because the nested type's default member initializers cannot be used in a
  // default argument before H2Client is complete.
  explicit H2Client(int port) : H2Client(port, Options{}) {}
  H2Client(int port, Options options) : conn_(port), options_(options) {
    nghttp2_session_callbacks* cbs = nullptr;
    nghttp2_session_callbacks_new(&cbs);
    nghttp2_session_callbacks_set_on_header_callback(cbs, onHeader);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cbs, onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cbs, onClose);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cbs, onFrame);
    nghttp2_option* opt = nullptr;
    nghttp2_option_new(&opt);
    // This turns off automatic updates for the connection window as well as the stream windows.
    // The connection window (stream 0) is therefore raised below to 1 << 24 = 16777216 bytes, so
    // that the stream windows are the ones that run out first.
    if (options_.manualWindow) nghttp2_option_set_no_auto_window_update(opt, 1);
    // The session takes over what it needs from the callbacks and options, so both are freed right
    // after. It keeps this as user data for the callbacks, which is why the client must stay at
    // one address.
    nghttp2_session_client_new2(&session_, cbs, this, opt);
    nghttp2_option_del(opt);
    nghttp2_session_callbacks_del(cbs);
    const nghttp2_settings_entry s[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, options_.initialWindow}};
    // Only queued here; the first pump sends it behind the connection preface.
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, s, 1);
    // Only the stream windows are under the test's control.
    if (options_.manualWindow) nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, 1 << 24);
  }
  // The session goes before the members do, so the uploads it points to are still alive while it
  // is torn down.
  ~H2Client() { nghttp2_session_del(session_); }
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  TlsConn& Conn() { return conn_; }

  // Opens a stream; extra headers are sent as given (names untouched).
  std::int32_t Submit(const std::string& method, const std::string& path,
                      std::vector<std::pair<std::string, std::string>> extra = {},
                      std::string authority = "localhost", std::optional<std::string> body = std::nullopt) {
    bool waitContinue = false;
    // Has to run before the loop below moves the strings out of extra. Only the exact lower-case
    // spelling holds the body back.
    for (const auto& [k, v] : extra) waitContinue |= k == "expect" && v == "100-continue";
    // Pseudo-headers must come before regular fields, so these and :authority go in ahead of the
    // extras. An empty authority leaves the field out.
    std::vector<std::pair<std::string, std::string>> all = {
        {":method", method}, {":scheme", "https"}, {":path", path}};
    if (!authority.empty()) all.emplace_back(":authority", authority);
    for (auto& e : extra) all.push_back(std::move(e));
    std::vector<nghttp2_nv> nva;
    // The entries point into the strings of all, which must not change until the request is
    // submitted. With NV_FLAG_NONE nghttp2 makes its own copies, so all may then go away.
    for (auto& [k, v] : all) {
      nva.push_back({reinterpret_cast<uint8_t*>(k.data()), reinterpret_cast<uint8_t*>(v.data()), k.size(),
                     v.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider prd{};
    Upload* up = nullptr;
    if (body) {
      // Held by a raw pointer until the stream id, the key in uploads_, is known. nghttp2 keeps
      // this address for readUpload, which first runs during a later pump.
      up = new Upload{std::move(*body), 0, waitContinue};
      prd.source.ptr = up;
      prd.read_callback = readUpload;
    }
    const auto id =
        nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), body ? &prd : nullptr, nullptr);
    if (up != nullptr) uploads_[id].reset(up);
    // Creates the entry now, so that a lost connection can mark this stream closed even if no
    // header ever arrived.
    responses_[id];
    return id;
  }

  // Cancels a stream (RST_STREAM CANCEL), sent with the next pump.
  void Reset(std::int32_t id) { nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, id, NGHTTP2_CANCEL); }

  // Pumps until done() holds, the connection ends or the time is up.
  bool RunUntil(const std::function<bool()>& done,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      // Queued requests, resets and window updates must leave before the wait below, or the server
      // would have nothing to answer.
      if (!sendPending()) connClosed_ = true;
      if (done()) return true;
      if (connClosed_ || std::chrono::steady_clock::now() >= end) return done();
      std::uint8_t buf[16384];
      // Waiting in slices of 50 ms lets the loop recheck the deadline, which it can overrun by
      // about one slice.
      const int n = conn_.Read(buf, sizeof buf, std::chrono::milliseconds(50));
      if (n < 0) {
        connClosed_ = true;
        // No close callback will come for these streams any more. Marking them closed and reset
        // makes Wait return true, so callers check reset to tell a lost connection from a finished
        // answer.
        for (auto& [id, r] : responses_) {
          if (!r.closed) r.reset = r.closed = true;
        }
        continue;
      }
      // The callbacks run inside this call, so responses_ is up to date when done() is asked
      // again.
      if (n > 0 && nghttp2_session_mem_recv(session_, buf, static_cast<std::size_t>(n)) < 0)
        connClosed_ = true;
    }
  }
  bool Wait(std::int32_t id, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return RunUntil([&] { return responses_[id].closed; }, limit);
  }
  H2Response& Response(std::int32_t id) { return responses_[id]; }

  // Lets the server send n more bytes on a stream (manualWindow).
  void Consume(std::int32_t id, std::size_t n) { nghttp2_session_consume(session_, id, n); }
  // Bytes of a stream's upload the server still allows.
  std::int32_t RemoteWindow(std::int32_t id) {
    return nghttp2_session_get_stream_remote_window_size(session_, id);
  }
  // Counts bytes handed to nghttp2, not bytes the server has read. The lookup by count avoids
  // adding an empty entry for a stream without a body.
  std::size_t Uploaded(std::int32_t id) { return uploads_.count(id) ? uploads_[id]->pos : 0; }

  bool GoAwayReceived() const { return goAway_; }
  std::uint32_t GoAwayCode() const { return goAwayCode_; }
  bool ConnectionClosed() const { return connClosed_; }
  std::uint32_t PeerMaxConcurrentStreams() {
    // Until the server's SETTINGS frame has been pumped in, this is the protocol default and not
    // the server's choice.
    return nghttp2_session_get_remote_settings(session_, NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS);
  }

 private:
  struct Upload {
    std::string data;
    std::size_t pos;
    bool waitContinue;  // the body waits for a 100 answer
  };

  // Each returned block is valid only until the next mem_send call, so it is written out in full
  // first. Zero means nothing can be sent now, which includes bodies that are deferred or blocked
  // by flow control.
  bool sendPending() {
    for (;;) {
      const std::uint8_t* data = nullptr;
      const auto n = nghttp2_session_mem_send(session_, &data);
      if (n < 0) return false;
      if (n == 0) return true;
      if (!conn_.WriteAll(data, static_cast<std::size_t>(n))) return false;
    }
  }

  static H2Client& self(void* p) { return *static_cast<H2Client*>(p); }
  static int onHeader(nghttp2_session*, const nghttp2_frame* f, const uint8_t* name, size_t namelen,
                      const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto& r = self(user).responses_[f->hd.stream_id];
    std::string n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    // An answer of 100 followed by 200 leaves informational at 1 and status at 200. The
    // informational block wakes an upload held by expect; the final status clears the earlier
    // fields, so headers then starts with its own :status.
    if (n == ":status") {
      r.status = std::stoi(v);
      if (r.status < 200) {
        ++r.informational;
        auto& ups = self(user).uploads_;
        if (auto it = ups.find(f->hd.stream_id); it != ups.end() && it->second->waitContinue) {
          it->second->waitContinue = false;
          nghttp2_session_resume_data(self(user).session_, f->hd.stream_id);
        }
      } else {
        r.headers.clear();  // drop what a 1xx block left
      }
    }
    r.headers.emplace_back(std::move(n), std::move(v));
    return 0;
  }
  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len, void* user) {
    self(user).responses_[id].body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }
  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto& r = self(user).responses_[id];
    r.closed = true;
    r.resetCode = code;
    return 0;
  }
  static int onFrame(nghttp2_session*, const nghttp2_frame* f, void* user) {
    // Set only for a frame received from the server. After a local Reset, the close callback still
    // records the code, but this flag stays false.
    if (f->hd.type == NGHTTP2_RST_STREAM) self(user).responses_[f->hd.stream_id].reset = true;
    if (f->hd.type == NGHTTP2_GOAWAY) {
      self(user).goAway_ = true;
      self(user).goAwayCode_ = f->goaway.error_code;
    }
    return 0;
  }
  static ssize_t readUpload(nghttp2_session*, int32_t, uint8_t* buf, size_t length, uint32_t* flags,
                            nghttp2_data_source* source, void*) {
    auto* up = static_cast<Upload*>(source->ptr);
    // Deferring takes the body out of sending until onHeader resumes it; without that call it
    // would never be asked for again.
    if (up->waitContinue) return NGHTTP2_ERR_DEFERRED;
    // Copies at most what nghttp2 allows this time. With a length of 16384, a body of 40000 bytes
    // goes out as 16384, 16384 and 7232, and the last piece carries the EOF flag. An empty body
    // sets the flag on the first call with zero bytes.
    const std::size_t n = std::min(length, up->data.size() - up->pos);
    std::memcpy(buf, up->data.data() + up->pos, n);
    up->pos += n;
    if (up->pos == up->data.size()) *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }

  TlsConn conn_;
  Options options_;
  nghttp2_session* session_ = nullptr;
  std::map<std::int32_t, H2Response> responses_;
  // Entries stay until the client is destroyed, so Uploaded still works after a stream closes; the
  // unique_ptr keeps each address fixed.
  std::map<std::int32_t, std::unique_ptr<Upload>> uploads_;
  bool goAway_ = false;
  std::uint32_t goAwayCode_ = 0;
  // Once true it stays true, so later pumps make one pass and return.
  bool connClosed_ = false;
};

}  // namespace tessera::platform::http::h2test
