#pragma once

// What the ACME manager tests share: a platform server bound by the time it
// is constructed, and certificates that are due for renewal.

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "platform/acme/crypto.hpp"
#include "platform/http/server.hpp"

namespace tessera::testing {

// Start binds before it returns, so Port() is held from construction on (0
// when the bind failed, Error() saying why); stopped when it goes out of scope.
class Serving {
 public:
  Serving(platform::http::ServerConfig cfg, bool tls) : server_(std::move(cfg)) {
    auto started = tls ? server_.StartTLS() : server_.Start();
    if (!started) error_ = started.error();
  }
  ~Serving() { server_.Shutdown(); }
  Serving(const Serving&) = delete;
  Serving& operator=(const Serving&) = delete;

  [[nodiscard]] int Port() const { return error_.empty() ? server_.Port() : 0; }
  [[nodiscard]] const std::string& Error() const { return error_; }

 private:
  platform::http::Server server_;
  std::string error_;
};

// SerialOf returns the serial number of cert in hex.
inline std::string SerialOf(X509* cert) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
  char* hex = BN_bn2hex(bn);
  std::string s = hex;
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

// NearExpiry is a key and a self-signed certificate that expires in a day, as
// the cache keeps them: due for renewal at once.
struct NearExpiry {
  std::string bundle;          // key and certificate, PEM
  std::string certificatePEM;  // the certificate alone
  std::string serial;
};
// NearExpiryCertificate makes one for name.
inline NearExpiry NearExpiryCertificate(const std::string& name) {
  auto key = platform::acme::GenerateP256Key();
  if (!key) throw std::runtime_error("no key");
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 4242);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -10L * 86400);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert.get()), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(name.c_str()), -1, -1, 0);
  X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get()));
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, nullptr, NID_subject_alt_name, ("DNS:" + name).c_str());
  X509_add_ext(cert.get(), san, -1);
  X509_EXTENSION_free(san);
  X509_set_pubkey(cert.get(), key->get());
  if (X509_sign(cert.get(), key->get(), EVP_sha256()) <= 0) throw std::runtime_error("not signed");
  const std::string pem = *platform::acme::CertificatePEM(cert.get());
  return {*platform::acme::PrivateKeyPEM(key->get()) + pem, pem, SerialOf(cert.get())};
}

}  // namespace tessera::testing
