#pragma once

#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/acme/cache.hpp"
#include "platform/http/response.hpp"
#include "platform/http/server.hpp"

namespace tessera::platform::acme {

class Client;

using HostPolicyFunc = std::function<std::expected<void, std::string>(const std::string& host)>;

struct Options {
  std::string CacheDir;
  // Replaces the directory when set: a cache shared by several instances.
  std::shared_ptr<const Cache> CacheStore;
  std::string DirectoryURL = "https://acme-v02.api.letsencrypt.org/directory";
  // CA bundle trusted for the directory; empty uses the system's.
  std::string CAFile;
  // Empty: any name with a dot.
  HostPolicyFunc HostPolicy;
  std::chrono::hours RenewBefore{24 * 30};

  // Bounds one issuance, every wait on the authority included.
  std::chrono::seconds IssueTimeout{300};
  // After a failed issuance the name waits BackoffMin, doubled on each further
  // failure up to BackoffMax, so that a failing authority is not hammered.
  std::chrono::seconds BackoffMin{60};
  std::chrono::seconds BackoffMax{3600};
};

// The name as certificates are kept under: lower case, a plain DNS name with
// at least one dot. Server names come from TLS clients, so nothing else passes.
std::expected<std::string, std::string> CheckServerName(std::string_view serverName);

// Allows exactly the given names (letter case ignored).
HostPolicyFunc HostWhitelist(std::vector<std::string> hosts);

// Obtains, caches and renews certificates over ACME with HTTP-01 validation.
// The cache directory holds the account key and one file per name.
class Manager {
 public:
  explicit Manager(Options o);
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Blocking and thread-safe; concurrent calls for one name share one issuance.
  std::expected<std::shared_ptr<const http::CertifiedKey>, std::string> GetCertificate(
      const std::string& serverName);

  // Plain-HTTP side: challenge answers, else a redirect to HTTPS.
  http::Handler HTTPHandler();

  // The key authorisation pending for an HTTP-01 token.
  [[nodiscard]] std::expected<std::string, std::string> ChallengeResponse(std::string_view token) const;

  // Orders placed with the authority by this manager.
  [[nodiscard]] int OrdersCreated() const;

  // The names with a certificate at hand and when each expires.
  [[nodiscard]] std::vector<std::pair<std::string, std::chrono::system_clock::time_point>> Expiries() const;
  // True when name has a usable certificate, in memory or in the cache; never
  // starts an issuance.
  [[nodiscard]] bool HasCertificate(const std::string& name);

 private:
  struct NameState;
  using CertPtr = std::shared_ptr<const http::CertifiedKey>;

  std::shared_ptr<NameState> state(const std::string& name);
  CertPtr usable(const NameState& st) const;  // mu_ held
  std::expected<std::shared_ptr<Client>, std::string> client();
  std::expected<CertPtr, std::string> loadCached(const std::string& name);
  std::expected<CertPtr, std::string> issue(const std::string& name, NameState& st);  // st.issueMu held
  // With a shared cache: under the name's lock, what another instance stored
  // meanwhile, when it is newer than what st holds.
  CertPtr storedElsewhere(const std::string& name, const NameState& st);
  void install(NameState& st, CertPtr cert);
  void renewLoop();

  const Options opts_;
  const std::shared_ptr<const Cache> cache_;

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<NameState>> names_;
  std::map<std::string, std::string, std::less<>> challenges_;
  bool stop_ = false;
  bool kicked_ = false;
  std::condition_variable wake_;

  mutable std::mutex clientMu_;
  std::shared_ptr<Client> client_;

  std::thread renewer_;
};

}  // namespace tessera::platform::acme
