/*
 * Loads a certificate with its chain and private key from PEM files through OpenSSL, keeps the
 * current pair for concurrent readers, and builds the handler that sends plain HTTP requests on to
 * HTTPS. Reload replaces one shared pointer and Current copies it under the same mutex, so whoever
 * holds a pair keeps it alive across later reloads. The redirect handler uses none of that state.
 */
#include "platform/http/certificate.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace tessera::platform::http {

namespace {

// Takes the oldest entry of OpenSSL's per-thread error queue, the first cause, and drops the rest
// so that it can't turn up in a later message.
std::string sslError() {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "no PEM data";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};

std::expected<std::unique_ptr<std::FILE, FileCloser>, std::string> open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (f == nullptr) return std::unexpected("open " + path + ": " + std::strerror(errno));
  return std::unique_ptr<std::FILE, FileCloser>(f);
}

// Cuts the port off: "a.example:8080" gives "a.example" and "[::1]:8080" gives "[::1]". Without
// brackets, more than one colon means a bare IPv6 address, which stays whole.
std::string hostOnly(std::string_view host) {
  if (!host.empty() && host.front() == '[') {
    const auto close = host.find(']');
    return std::string(host.substr(0, close == std::string_view::npos ? host.size() : close + 1));
  }
  if (const auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon)
    return std::string(host.substr(0, colon));
  return std::string(host);
}

}  // namespace

std::expected<std::shared_ptr<const CertifiedKey>, std::string> LoadCertifiedKey(const std::string& certFile,
                                                                                 const std::string& keyFile) {
  // Errors left on this thread by earlier OpenSSL calls would otherwise be reported as the cause
  // of a failure here.
  ERR_clear_error();
  auto cf = open(certFile);
  if (!cf) return std::unexpected(cf.error());
  auto out = std::make_shared<CertifiedKey>();
  X509* leaf = PEM_read_X509(cf->get(), nullptr, nullptr, nullptr);
  if (leaf == nullptr) return std::unexpected("tls: " + certFile + ": " + sslError());
  out->Leaf.reset(leaf, X509_free);
  while (X509* c = PEM_read_X509(cf->get(), nullptr, nullptr, nullptr)) out->Chain.emplace_back(c, X509_free);
  ERR_clear_error();  // the end of the file reads as an error

  auto kf = open(keyFile);
  if (!kf) return std::unexpected(kf.error());
  EVP_PKEY* key = PEM_read_PrivateKey(kf->get(), nullptr, nullptr, nullptr);
  if (key == nullptr) return std::unexpected("tls: " + keyFile + ": " + sslError());
  out->Key.reset(key, EVP_PKEY_free);
  if (X509_check_private_key(out->Leaf.get(), out->Key.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(std::string("tls: private key does not match public key"));
  }
  return std::shared_ptr<const CertifiedKey>(std::move(out));
}

std::expected<void, std::string> CertificateFiles::Reload() {
  auto loaded = LoadCertifiedKey(certFile_, keyFile_);
  if (!loaded) return std::unexpected(loaded.error());
  // Locked only once the files are read and checked, so Current never waits for the disk.
  std::lock_guard lock(mu_);
  current_ = std::move(*loaded);
  return {};
}

std::shared_ptr<const CertifiedKey> CertificateFiles::Current() const {
  std::lock_guard lock(mu_);
  return current_;
}

Handler RedirectToHttps(int httpsPort) {
  return [httpsPort](ResponseWriter& w, Request& r) {
    // Clients may repeat a request as GET after a 302, which would lose the body of other methods.
    if (r.Method != "GET" && r.Method != "HEAD") {
      Error(w, "Use HTTPS", StatusBadRequest);
      return;
    }
    std::string target = "https://";
    target.append(hostOnly(r.Host));
    if (httpsPort != 443) target.append(":").append(std::to_string(httpsPort));
    // An absolute-form target carries scheme and host of its own; only its path and query count.
    target.append(r.RequestURI.starts_with("/") ? r.RequestURI : r.Url.RequestURI());
    Redirect(w, r, target, StatusFound);
  };
}

}  // namespace tessera::platform::http
