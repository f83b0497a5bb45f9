#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string>

#include "platform/http/server.hpp"

namespace tessera::platform::http {

// Reads a PEM certificate file (leaf first, then its chain) and a PEM private
// key, and checks that they belong together.
std::expected<std::shared_ptr<const CertifiedKey>, std::string> LoadCertifiedKey(const std::string& certFile,
                                                                                 const std::string& keyFile);

// A certificate pair read from files that can be read again (on SIGHUP)
// while handshakes go on; a pair that does not load leaves the old one.
class CertificateFiles {
 public:
  CertificateFiles(std::string certFile, std::string keyFile)
      : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)) {}

  // Loads the files; on failure the current pair stays and the error is returned.
  std::expected<void, std::string> Reload();
  // The current pair (null before the first successful load).
  [[nodiscard]] std::shared_ptr<const CertifiedKey> Current() const;
  [[nodiscard]] const std::string& CertFile() const { return certFile_; }

 private:
  std::string certFile_;
  std::string keyFile_;
  mutable std::mutex mu_;
  std::shared_ptr<const CertifiedKey> current_;
};

// Answers every plain-HTTP request with a redirect to the same host and
// target over HTTPS on httpsPort (GET and HEAD; other methods get 400).
Handler RedirectToHttps(int httpsPort);

}  // namespace tessera::platform::http
