#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/acme/crypto.hpp"

namespace tessera::platform::acme {

// One answer of the authority, with the headers the protocol uses.
struct Response {
  long Status = 0;
  std::string Body;
  std::string ContentType;
  std::string Location;
  std::string ReplayNonce;
  std::string RetryAfter;
};

// Blocking HTTPS exchange over libcurl; caFile, when set, is the only trust anchor.
std::expected<Response, std::string> Exchange(const std::string& method, const std::string& url,
                                              const std::string& caFile, const std::string& body = {},
                                              const std::string& accept = {});

// How long Retry-After asks to wait (delta-seconds or an HTTP date); nullopt when absent or unreadable.
std::optional<std::chrono::seconds> ParseRetryAfter(const std::string& value,
                                                    std::chrono::system_clock::time_point now);

// Where the HTTP-01 answers go while the authority validates them.
struct ChallengeSink {
  std::function<void(const std::string& token, const std::string& keyAuthorization)> Put;
  std::function<void(const std::string& token)> Remove;
};

// The protocol side of certificate issuance (RFC 8555) for one account key.
// Thread-safe: issuances for different names may run side by side.
class Client {
 public:
  Client(std::string directoryURL, std::string caFile, PKey accountKey);

  // Registers the key, or finds its account, with the terms of service agreed and no contact.
  std::expected<void, std::string> EnsureAccount();

  // Orders a certificate for name, answers its HTTP-01 challenges through sink and
  // returns the PEM chain (leaf first). deadline bounds every wait on the authority.
  // On failure retryAfter, when given, receives how long a refusing authority asked to be left alone.
  std::expected<std::string, std::string> ObtainCertificate(
      const std::string& name, EVP_PKEY* certKey, const ChallengeSink& sink,
      std::chrono::steady_clock::time_point deadline,
      std::optional<std::chrono::seconds>* retryAfter = nullptr);

  // Number of orders created so far, for monitoring.
  [[nodiscard]] int OrdersCreated() const;

 private:
  struct Directory {
    std::string NewNonce, NewAccount, NewOrder;
  };

  std::expected<std::string, std::string> obtain(const std::string& name, EVP_PKEY* certKey,
                                                 const ChallengeSink& sink,
                                                 std::chrono::steady_clock::time_point deadline);
  std::expected<void, std::string> loadDirectory();
  std::expected<std::string, std::string> takeNonce();
  void keepNonce(const std::string& nonce);
  std::expected<Response, std::string> post(const std::string& url, const std::optional<std::string>& payload,
                                            bool withJwk, const std::string& accept = {});
  std::expected<Response, std::string> signedPost(const std::string& url,
                                                  const std::optional<std::string>& payload, bool withJwk,
                                                  const std::string& accept);
  std::expected<std::string, std::string> authorize(const std::string& authzURL, const ChallengeSink& sink,
                                                    std::chrono::steady_clock::time_point deadline);

  const std::string directoryURL_;
  const std::string caFile_;
  const PKey key_;
  std::string jwk_;
  std::string thumbprint_;

  mutable std::mutex mu_;
  std::optional<Directory> dir_;
  std::string kid_;
  std::vector<std::string> nonces_;
  int orders_ = 0;
  std::mutex accountMu_;  // one registration at a time
};

}  // namespace tessera::platform::acme
