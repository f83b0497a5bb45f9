/*
 * Wraps OpenSSL for the key, signature and certificate work of the ACME code, turning failures
 * into error text instead of exceptions. Keys enter by generation or from PEM, and `PublicJWK`,
 * `JWKThumbprint` and `SignES256` derive from them what a signed request needs. `CreateCSR`
 * produces the DER request for a name, and the certificate functions read back the PEM chain and
 * its dates. No state is kept between calls apart from OpenSSL's own error queue, which
 * `OpenSSLError` drains. Numbers that leave in JWK or signature form pass through `fixedBytes`, so
 * their width never varies.
 */
#include "platform/acme/crypto.hpp"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "platform/text/base64.hpp"

namespace tessera::platform::acme {

namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using Bio = std::unique_ptr<BIO, BioFree>;

// Copies the text out, because the pointer from `BIO_get_mem_data` belongs to the BIO and dies
// with it. An empty BIO gives an empty string.
std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

// OpenSSL reports the curve called "P-256" elsewhere in this code under its other name,
// "prime256v1", so that is the spelling to compare with. Keys of another type are turned away
// before the group name is asked for.
bool isP256(EVP_PKEY* key) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return false;
  char group[64] = {};
  std::size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &len) != 1) {
    return false;
  }
  return std::string_view(group, len) == "prime256v1";
}

// A big number as exactly n big-endian bytes, as JWK and JWS require.
std::expected<std::string, std::string> fixedBytes(const BIGNUM* bn, int n) {
  std::string out(static_cast<std::size_t>(n), '\0');
  // `BN_bn2binpad` pads on the left with zeros: a value that needs only 31 bytes comes out as 32
  // with a leading zero byte. It returns -1 when the value needs more than n bytes.
  if (BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), n) != n) {
    return std::unexpected("acme: number does not fit the key size");
  }
  return out;
}

// A missing or unreadable time becomes the clock's epoch, so as an expiry date it counts as long
// past.
std::chrono::system_clock::time_point asn1Time(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  // ASN.1 times are converted to UTC fields, hence `timegm`; `mktime` would shift them by the
  // local time zone.
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

}  // namespace

std::string OpenSSLError(std::string_view what) {
  // Takes the oldest queued error, then empties the queue so that leftovers can't be blamed for a
  // later failure on this thread. With nothing queued, code is 0 and the message is just the
  // prefixed text.
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string msg = "acme: " + std::string(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    msg += ": ";
    msg += buf;
  }
  return msg;
}

std::expected<PKey, std::string> GenerateP256Key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) return std::unexpected(OpenSSLError("generating a P-256 key"));
  return PKey(key, EVP_PKEY_free);
}

std::expected<std::string, std::string> PrivateKeyPEM(EVP_PKEY* key) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_PrivateKey(b.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return std::unexpected(OpenSSLError("encoding a private key"));
  }
  return bioText(b.get());
}

std::expected<PKey, std::string> ParsePrivateKeyPEM(std::string_view pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  EVP_PKEY* key = b ? PEM_read_bio_PrivateKey(b.get(), nullptr, nullptr, nullptr) : nullptr;
  if (key == nullptr) return std::unexpected(OpenSSLError("reading a private key"));
  // Ownership is taken before the curve check, so a key that is rejected is still freed.
  PKey owned(key, EVP_PKEY_free);
  if (!isP256(key)) return std::unexpected("acme: the private key is not an ECDSA P-256 key");
  return owned;
}

std::string Base64URL(std::string_view bytes) { return text::Base64RawURLEncode(bytes); }

std::expected<std::string, std::string> PublicJWK(EVP_PKEY* key) {
  if (!isP256(key)) return std::unexpected("acme: the account key is not an ECDSA P-256 key");
  // Both start as null because `EVP_PKEY_get_bn_param` then allocates the numbers, which the
  // caller must free. If the first read fails, y is still null, and `BN_free` accepts that.
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    BN_free(x);
    BN_free(y);
    return std::unexpected(OpenSSLError("reading the public key"));
  }
  auto xs = fixedBytes(x, 32);
  auto ys = fixedBytes(y, 32);
  BN_free(x);
  BN_free(y);
  if (!xs) return std::unexpected(xs.error());
  if (!ys) return std::unexpected(ys.error());
  // The thumbprint hashes this exact text, so adding a space or reordering the members would
  // change it. Each 32-byte coordinate becomes 43 base64url characters.
  return R"({"crv":"P-256","kty":"EC","x":")" + Base64URL(*xs) + R"(","y":")" + Base64URL(*ys) + R"("})";
}

std::expected<std::string, std::string> JWKThumbprint(EVP_PKEY* key) {
  auto jwk = PublicJWK(key);
  if (!jwk) return jwk;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(jwk->data()), jwk->size(), digest);
  return Base64URL(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

std::expected<std::string, std::string> SignES256(EVP_PKEY* key, std::string_view data) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Signing takes two calls: the first, with no buffer, yields the largest possible DER size, and
  // the second writes the signature and lowers len to the size really used.
  std::size_t len = 0;
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(data.data()),
                     data.size()) != 1) {
    return std::unexpected(OpenSSLError("signing"));
  }
  std::string der(len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(der.data()), &len,
                     reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
    return std::unexpected(OpenSSLError("signing"));
  }
  // JWS carries the two integers side by side, each padded to the curve size.
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // Decodes only len bytes, since the DER form varies in length and may be shorter than the
  // buffer.
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
  if (sig == nullptr) return std::unexpected(OpenSSLError("decoding a signature"));
  // r and s still belong to sig, so they are copied out before it is freed. At 32 bytes each, the
  // joined result is always 64 bytes.
  auto r = fixedBytes(ECDSA_SIG_get0_r(sig), 32);
  auto s = fixedBytes(ECDSA_SIG_get0_s(sig), 32);
  ECDSA_SIG_free(sig);
  if (!r) return r;
  if (!s) return s;
  return *r + *s;
}

std::expected<std::string, std::string> CreateCSR(EVP_PKEY* key, const std::string& name) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  // Version 0 is how a PKCS#10 request encodes version 1, the only one defined.
  if (!req || X509_REQ_set_version(req.get(), 0) != 1) return std::unexpected(OpenSSLError("creating a CSR"));
  // This pointer is owned by the request: entries are added in place and it must not be freed
  // here.
  X509_NAME* subject = X509_REQ_get_subject_name(req.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0) != 1) {
    return std::unexpected(OpenSSLError("setting the CSR subject"));
  }
  std::unique_ptr<STACK_OF(X509_EXTENSION), void (*)(STACK_OF(X509_EXTENSION)*)> exts(
      sk_X509_EXTENSION_new_null(),
      [](STACK_OF(X509_EXTENSION) * s) { sk_X509_EXTENSION_pop_free(s, X509_EXTENSION_free); });
  // OpenSSL parses this as configuration text in which a comma separates entries, so name has to
  // be one plain host name.
  std::string san = "DNS:" + name;
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, san.c_str());
  if (ext == nullptr || !exts) return std::unexpected(OpenSSLError("building the subjectAltName"));
  // From here the stack owns the extension and frees it along with itself.
  sk_X509_EXTENSION_push(exts.get(), ext);
  // The signature covers the extensions and the public key, so both must be in place before
  // `X509_REQ_sign`. That call returns the signature's size on success, hence the test against 0
  // instead of 1.
  if (X509_REQ_add_extensions(req.get(), exts.get()) != 1 || X509_REQ_set_pubkey(req.get(), key) != 1 ||
      X509_REQ_sign(req.get(), key, EVP_sha256()) <= 0) {
    return std::unexpected(OpenSSLError("signing the CSR"));
  }
  int len = i2d_X509_REQ(req.get(), nullptr);
  if (len <= 0) return std::unexpected(OpenSSLError("encoding the CSR"));
  std::string der(static_cast<std::size_t>(len), '\0');
  // `i2d_X509_REQ` moves the pointer it is given past the written bytes, so it gets a separate one
  // and not the string's own.
  auto* out = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509_REQ(req.get(), &out);
  return der;
}

// PEM blocks of other kinds are skipped, so a text that begins with a private key still yields its
// certificates. Reading stops at the first block that fails to parse, and those read before it are
// kept.
std::expected<std::vector<Cert>, std::string> ParseCertificatesPEM(std::string_view pem) {
  Bio b(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!b) return std::unexpected(OpenSSLError("reading certificates"));
  std::vector<Cert> certs;
  while (X509* c = PEM_read_bio_X509(b.get(), nullptr, nullptr, nullptr)) certs.emplace_back(c, X509_free);
  // Running out of PEM blocks ends the loop with a "no start line" error.
  ERR_clear_error();
  if (certs.empty()) return std::unexpected("acme: no certificate in the PEM text");
  return certs;
}

std::expected<std::string, std::string> CertificatePEM(X509* cert) {
  Bio b(BIO_new(BIO_s_mem()));
  if (!b || PEM_write_bio_X509(b.get(), cert) != 1)
    return std::unexpected(OpenSSLError("encoding a certificate"));
  return bioText(b.get());
}

// Both dates come from `asn1Time`, so one that can't be read shows up as the epoch and not as an
// error.
std::chrono::system_clock::time_point NotBefore(X509* cert) { return asn1Time(X509_get0_notBefore(cert)); }
std::chrono::system_clock::time_point NotAfter(X509* cert) { return asn1Time(X509_get0_notAfter(cert)); }

}  // namespace tessera::platform::acme
