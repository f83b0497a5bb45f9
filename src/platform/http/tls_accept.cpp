// The TLS side of a connection: the server context (suites, ALPN, session
// tickets under a key kept in memory and rotated), the ClientHello reader
// that picks a certificate by server name, and the handshake.

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/beast/core.hpp>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "platform/http/lane_impl.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/runtime.hpp"
#include "platform/http/server_internal.hpp"

namespace tessera::platform::http::detail {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

std::string opensslError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown TLS error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

std::string openError(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) {
    std::string msg = std::strerror(errno);
    if (!msg.empty()) msg[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(msg[0])));
    return "open " + path + ": " + msg;
  }
  std::fclose(f);
  return {};
}

// Session tickets are sealed with a key that lives only in memory: a new one
// every hour, the previous one still opening tickets for another hour (and
// asking for a fresh ticket), older tickets falling back to a full handshake.
class TicketKeys {
 public:
  static constexpr std::chrono::minutes kRotation{60};

  struct Key {
    std::array<unsigned char, 16> name{};
    std::array<unsigned char, 32> aes{};
    std::array<unsigned char, 32> hmac{};
  };

  // The key to seal with, rotating when it is due; and the one a name opens.
  Key Current() {
    std::lock_guard lock(mu_);
    const auto now = Clock::now();
    if (keys_.empty() || now - made_ >= kRotation) {
      Key k;
      RAND_bytes(k.name.data(), static_cast<int>(k.name.size()));
      RAND_bytes(k.aes.data(), static_cast<int>(k.aes.size()));
      RAND_bytes(k.hmac.data(), static_cast<int>(k.hmac.size()));
      keys_.insert(keys_.begin(), k);
      if (keys_.size() > 2) keys_.pop_back();
      made_ = now;
    }
    return keys_.front();
  }
  // 0: unknown, 1: current, 2: the previous one.
  int Find(const unsigned char* name, Key& out) {
    Current();  // rotates, so that an expired key stops opening tickets
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < keys_.size(); ++i) {
      if (std::memcmp(keys_[i].name.data(), name, keys_[i].name.size()) == 0) {
        out = keys_[i];
        return i == 0 ? 1 : 2;
      }
    }
    return 0;
  }

 private:
  std::mutex mu_;
  std::vector<Key> keys_;
  Clock::time_point made_{};
};

TicketKeys& ticketKeys() {
  static auto* keys = new TicketKeys;
  return *keys;
}

bool setHmacKey(EVP_MAC_CTX* hctx, unsigned char* key, std::size_t len) {
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_MAC_PARAM_KEY, key, len),
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  return EVP_MAC_CTX_set_params(hctx, params) == 1;
}

int ticketCallback(SSL*, unsigned char keyName[16], unsigned char* iv, EVP_CIPHER_CTX* cctx, EVP_MAC_CTX* hctx,
                   int enc) {
  TicketKeys::Key k;
  int result = 1;
  if (enc == 1) {
    k = ticketKeys().Current();
    if (RAND_bytes(iv, EVP_MAX_IV_LENGTH) != 1) return -1;
    std::memcpy(keyName, k.name.data(), k.name.size());
    if (EVP_EncryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, k.aes.data(), iv) != 1) return -1;
  } else {
    result = ticketKeys().Find(keyName, k);
    if (result == 0) return 0;
    if (EVP_DecryptInit_ex(cctx, EVP_aes_256_cbc(), nullptr, k.aes.data(), iv) != 1) return -1;
  }
  if (!setHmacKey(hctx, k.hmac.data(), k.hmac.size())) return -1;
  return result;
}

// Picks the first protocol of the server's list that the client offers.
int selectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned int inlen,
               void* arg) {
  auto* protos = static_cast<std::vector<std::string>*>(arg);
  for (const auto& want : *protos) {
    for (unsigned i = 0; i < inlen;) {
      const unsigned len = in[i];
      if (i + 1 + len > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + i + 1), len) == want) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(len);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + len;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// TLS 1.3 key exchange on X25519 whenever the client offers it, whatever
// share it guessed: its keys are quick to make and small to keep, while a
// P-384 exchange leaves about 3.5 KiB per connection in OpenSSL until the
// connection ends. A client that sent a share for another group is asked for
// an X25519 one (one more round trip), as Go's server does. TLS 1.2 keeps the
// full list, which also decides which ECDSA certificates the client takes.
int preferX25519(SSL* ssl, int*, void*) {
  const unsigned char* p = nullptr;
  std::size_t n = 0;
  int* exts = nullptr;
  std::size_t count = 0;
  if (SSL_client_hello_get1_extensions_present(ssl, &exts, &count) != 1) return SSL_CLIENT_HELLO_SUCCESS;
  const bool tls13 = std::find(exts, exts + count, TLSEXT_TYPE_key_share) != exts + count;
  OPENSSL_free(exts);
  if (!tls13) return SSL_CLIENT_HELLO_SUCCESS;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_supported_groups, &p, &n) != 1 || n < 2) return SSL_CLIENT_HELLO_SUCCESS;
  const std::size_t len = std::min<std::size_t>((p[0] << 8) | p[1], n - 2);
  constexpr unsigned kX25519 = 0x001d;
  for (std::size_t i = 2; i + 1 < 2 + len; i += 2) {
    if (((p[i] << 8) | p[i + 1]) == kX25519) {
      static const int only[] = {NID_X25519};
      SSL_set1_groups(ssl, only, 1);
      break;
    }
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

// The handshake of one connection. With a certificate source, the
// ClientHello is read first so that the certificate can be chosen by its
// server name on the worker lane, without holding the I/O thread.
class TlsHandshake : public Connection, public std::enable_shared_from_this<TlsHandshake> {
 public:
  TlsHandshake(std::shared_ptr<ServerState> state, tcp::socket socket, std::shared_ptr<Tracked> tracked)
      : state_(std::move(state)),
        executor_(socket.get_executor()),
        tcp_(std::make_unique<beast::tcp_stream>(std::move(socket))),
        tracked_(std::move(tracked)),
        started_(Clock::now()) {
    beast::error_code ec;
    auto ep = tcp_->socket().remote_endpoint(ec);
    remoteAddr_ = ec ? std::string() : FormatRemoteAddr(ep);
  }

  void Shutdown() override { Close(); }
  void Close() override {
    asio::post(executor_, [self = shared_from_this()] { self->closeSocket(); });
  }
  [[nodiscard]] Clock::time_point LastActive() const override { return started_; }
  [[nodiscard]] bool Idle() const override { return true; }

  void Start() {
    tracked_->Register(this, weak_from_this());
    tcp_->expires_after(limits::kHandshakeTimeout);
    const auto& cfg = state_->config;
    if (cfg.GetCertificate) {
      readHello();
    } else if (cfg.FixedCertificate) {
      auto cert = cfg.FixedCertificate();
      if (!cert) return fail("no certificate loaded");
      handshake(std::move(cert));
    } else {
      handshake(nullptr);
    }
  }

 private:
  void closeSocket() {
    beast::error_code ignored;
    if (stream_)
      beast::get_lowest_layer(*stream_).socket().close(ignored);
    else if (tcp_)
      tcp_->socket().close(ignored);
  }

  // Reads until the first TLS record is complete.
  void readHello() {
    auto space = hello_.prepare(4096);
    tcp_->async_read_some(space, [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec) return self->fail("EOF");
      self->hello_.commit(n);
      bool malformed = false;
      auto data = static_cast<const unsigned char*>(self->hello_.data().data());
      auto name = ServerNameOf(data, self->hello_.size(), malformed);
      if (!name && self->hello_.size() < 5 + 16384 + 5) return self->readHello();
      if (malformed) return self->fail("first record does not look like a TLS handshake");
      self->chooseCertificate(name.value_or(""));
    });
  }

  // The handshake deadline stops while a certificate is being obtained (an
  // issuance takes what the authority takes) and starts again after.
  void chooseCertificate(std::string name) {
    tcp_->expires_never();
    auto self = shared_from_this();
    const bool queued = state_->runtime->Lane().TryPost([self, name = std::move(name)] {
      auto cert = self->state_->config.GetCertificate(name);
      asio::post(self->executor_, [self, cert = std::move(cert)]() mutable {
        if (!cert) return self->fail(cert.error());
        self->handshake(std::move(*cert));
      });
    });
    if (!queued) fail("server busy");
  }

  void handshake(std::shared_ptr<const CertifiedKey> cert) {
    stream_ = std::make_unique<TlsStream>(tcp_->release_socket(), *state_->tls);
    tcp_.reset();
    beast::get_lowest_layer(*stream_).expires_after(limits::kHandshakeTimeout);
    if (cert) {
      SSL* ssl = stream_->native_handle();
      if (SSL_use_certificate(ssl, cert->Leaf.get()) != 1 || SSL_use_PrivateKey(ssl, cert->Key.get()) != 1) {
        return fail(opensslError());
      }
      for (const auto& c : cert->Chain) {
        if (SSL_add1_chain_cert(ssl, c.get()) != 1) return fail(opensslError());
      }
    }
    // The stream takes what was read of the ClientHello and hands it to
    // OpenSSL before anything from the socket.
    stream_->async_handshake(hello_.data(), [self = shared_from_this()](beast::error_code ec) {
      if (ec) return self->fail(ec.message());
      self->onHandshake();
    });
    hello_ = beast::flat_buffer();
  }

  // ALPN decides the protocol of the connection.
  void onHandshake() {
    if (auto& obs = state_->config.Observer) obs->HandshakeDone(true);
    const unsigned char* proto = nullptr;
    unsigned int len = 0;
    SSL_get0_alpn_selected(stream_->native_handle(), &proto, &len);
    const std::string_view alpn(reinterpret_cast<const char*>(proto), len);
    if (alpn == "h2" && Http2Available()) {
      ServeHttp2(state_, std::move(stream_), remoteAddr_, std::move(tracked_));
      return;
    }
    ServeHttp1(state_, std::move(stream_), remoteAddr_, std::move(tracked_));
  }

  void fail(const std::string& why) {
    if (auto& obs = state_->config.Observer) obs->HandshakeDone(false);
    if (!state_->stopping) LogServerError("http: TLS handshake error from " + remoteAddr_ + ": " + why);
    closeSocket();
  }

  std::shared_ptr<ServerState> state_;
  asio::any_io_executor executor_;  // the connection's I/O thread; tcp_ moves into stream_
  std::unique_ptr<beast::tcp_stream> tcp_;
  std::unique_ptr<TlsStream> stream_;
  std::shared_ptr<Tracked> tracked_;
  beast::flat_buffer hello_;
  std::string remoteAddr_;
  Clock::time_point started_;
};

}  // namespace

std::optional<std::string> ServerNameOf(const unsigned char* p, std::size_t n, bool& malformed) {
  malformed = false;
  if (n < 5) return std::nullopt;
  if (p[0] != 22) {
    malformed = true;
    return std::string();
  }
  const std::size_t recordLen = (p[3] << 8) | p[4];
  if (n < 5 + recordLen) return std::nullopt;

  // Every length is checked against what is left before it is stepped over.
  std::size_t pos = 5;
  const std::size_t end = 5 + recordLen;
  auto left = [&] { return end - pos; };
  auto skip = [&](std::size_t k) {
    if (left() < k) return false;
    pos += k;
    return true;
  };
  auto u8 = [&](std::size_t& v) {
    if (left() < 1) return false;
    v = p[pos++];
    return true;
  };
  auto u16 = [&](std::size_t& v) {
    if (left() < 2) return false;
    v = (p[pos] << 8) | p[pos + 1];
    pos += 2;
    return true;
  };
  std::size_t len = 0;
  if (left() < 4 || p[pos] != 1) return std::string();  // not a ClientHello
  if (!skip(4) || !skip(34)) return std::string();      // handshake header, version and random
  if (!u8(len) || !skip(len)) return std::string();     // session id
  if (!u16(len) || !skip(len)) return std::string();    // cipher suites
  if (!u8(len) || !skip(len)) return std::string();     // compression methods
  std::size_t extLen = 0;
  if (!u16(extLen)) return std::string();
  const std::size_t extEnd = pos + std::min(extLen, left());
  while (extEnd - pos >= 4) {
    std::size_t type = 0, size = 0;
    u16(type);
    u16(size);
    if (extEnd - pos < size) break;
    if (type == 0 && size >= 5 && p[pos + 2] == 0) {  // server_name list, entry of type host_name
      const std::size_t nameLen = (p[pos + 3] << 8) | p[pos + 4];
      if (5 + nameLen <= size) return std::string(reinterpret_cast<const char*>(p + pos + 5), nameLen);
    }
    pos += size;
  }
  return std::string();
}

std::expected<std::shared_ptr<asio::ssl::context>, std::string> MakeTlsContext(const ServerConfig& config) {
  // The ALPN list lives as long as the context.
  auto alpn = std::make_shared<std::vector<std::string>>();
  for (const auto& p : config.NextProtos) {
    if (p == "h2" && !Http2Available()) continue;
    alpn->push_back(p);
  }
  auto* ctx = new asio::ssl::context(asio::ssl::context::tls_server);
  std::shared_ptr<asio::ssl::context> out(ctx, [alpn](asio::ssl::context* c) { delete c; });
  SSL_CTX* raw = ctx->native_handle();
  SSL_CTX_set_options(raw, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE);
  SSL_CTX_set_min_proto_version(raw, config.MinTlsVersion > 0 ? config.MinTlsVersion : TLS1_2_VERSION);
  // Idle connections give their record buffers back.
  SSL_CTX_set_mode(raw, SSL_MODE_RELEASE_BUFFERS);
  // TLS 1.2 keeps to AEAD suites with forward secrecy (TLS 1.3 has no others).
  SSL_CTX_set_cipher_list(raw,
                          "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                          "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                          "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305");
  // TLS 1.3 in the same order: AES-128-GCM first, whose SHA-256 transcript
  // hash keeps a smaller state than SHA-384 for the connection's life.
  SSL_CTX_set_ciphersuites(raw, "TLS_AES_128_GCM_SHA256:TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256");
  // Resumption by ticket only: nothing per session is kept on the server.
  SSL_CTX_set_session_cache_mode(raw, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_tlsext_ticket_key_evp_cb(raw, ticketCallback);
  SSL_CTX_set_timeout(raw, static_cast<long>(std::chrono::seconds(TicketKeys::kRotation).count()));
  SSL_CTX_set_num_tickets(raw, 1);
  SSL_CTX_set_alpn_select_cb(raw, selectAlpn, alpn.get());
  SSL_CTX_set_client_hello_cb(raw, preferX25519, nullptr);
  if (!config.GetCertificate && !config.FixedCertificate) {
    for (const auto& f : {config.CertFile, config.KeyFile}) {
      if (auto e = openError(f); !e.empty()) return std::unexpected(e);
    }
    if (SSL_CTX_use_certificate_chain_file(raw, config.CertFile.c_str()) != 1)
      return std::unexpected("tls: " + config.CertFile + ": " + opensslError());
    if (SSL_CTX_use_PrivateKey_file(raw, config.KeyFile.c_str(), SSL_FILETYPE_PEM) != 1)
      return std::unexpected("tls: " + config.KeyFile + ": " + opensslError());
    if (SSL_CTX_check_private_key(raw) != 1) return std::unexpected(std::string("tls: private key does not match public key"));
  }
  return out;
}

void AcceptTls(std::shared_ptr<ServerState> state, tcp::socket socket, std::shared_ptr<Tracked> tracked) {
  auto h = std::make_shared<TlsHandshake>(std::move(state), std::move(socket), std::move(tracked));
  h->Start();
}

}  // namespace tessera::platform::http::detail
