/*
 * Supplies TLS certificates by host name, taking them from memory, then from the cache, and
 * ordering one from the authority as the last resort. `GetCertificate` walks that path for a
 * handshake, while a background thread in `renewLoop` replaces certificates before they expire.
 * Both meet in a per-name state and end in `install` or in a recorded back-off. Locks are taken in
 * the order `issueMu`, the cache's lock for the name, then `clientMu_`; `mu_` guards the shared
 * maps and fields and is held only briefly, never across cache or network work. During an order,
 * `HTTPHandler` answers the authority's challenges from the entries `issue` publishes.
 */
#include "platform/acme/manager.hpp"

#include <openssl/x509v3.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "platform/acme/client.hpp"
#include "platform/acme/crypto.hpp"
#include "platform/http/lane.hpp"
#include "platform/metrics/metrics.hpp"

namespace tessera::platform::acme {

namespace {

using SysClock = std::chrono::system_clock;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view challengePrefix = "/.well-known/acme-challenge/";
const std::string accountKeyFile = "account+key.pem";

// "+" never occurs in a DNS name, so no server name can reach the account key's file.
std::string certFile(const std::string& name) { return name + "+tls.pem"; }
// A pending HTTP-01 answer in a shared cache; tokens are base64url, without "+".
std::string challengeEntry(std::string_view token) { return std::string(token) + "+http-01"; }

// Screens a token taken from a request path before it becomes part of a cache key. Only base64url
// characters pass, so a slash or dot can't occur in the key, and the length is bounded.
bool plausibleToken(std::string_view token) {
  return !token.empty() && token.size() <= 128 &&
         std::all_of(token.begin(), token.end(),
                     [](unsigned char c) { return std::isalnum(c) || c == '-' || c == '_'; });
}

std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

// The Host header with its port, if any, replaced by 443.
std::string httpsHost(std::string_view host) {
  // "example.com:8080" becomes "example.com:443" and "[::1]:80" becomes "[::1]:443", while a host
  // without a port stays as it is. Outside brackets a colon counts as a port separator only when
  // it is the sole one, so a bare IPv6 address is left whole.
  std::size_t portAt = std::string_view::npos;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close != std::string_view::npos && close + 1 < host.size() && host[close + 1] == ':')
      portAt = close + 1;
  } else if (auto colon = host.rfind(':'); colon != std::string_view::npos && host.find(':') == colon) {
    portAt = colon;
  }
  if (portAt == std::string_view::npos) return std::string(host);
  return std::string(host.substr(0, portAt)) + ":443";
}

// Background renewals by outcome; issuances that a handshake waits for are
// not renewals.
struct RenewalCounters {
  metrics::Counter* ok;
  metrics::Counter* failed;
  RenewalCounters() {
    auto& f = metrics::Default().Counter("tessera_acme_renewals_total",
                                         "ACME certificate renewals by outcome.", {"outcome"});
    ok = &f.With({"success"});
    failed = &f.With({"failure"});
  }
};

RenewalCounters& renewalCounters() {
  static RenewalCounters c;
  return c;
}
// Runs the constructor during static initialisation, so both outcomes are set up before the first
// renewal happens.
[[maybe_unused]] const RenewalCounters& registeredRenewals = renewalCounters();

void countRenewal(bool ok) { (ok ? renewalCounters().ok : renewalCounters().failed)->Inc(); }

}  // namespace

// What is known about one host name. It is held by shared pointer, so a caller can keep using it
// after releasing `mu_`. To take both locks, take `issueMu` first.
struct Manager::NameState {
  std::mutex issueMu;  // one issuance at a time for this name
  // The fields below are guarded by Manager::mu_.
  CertPtr cert;
  SysClock::time_point notBefore, notAfter;
  // Set by whoever first goes to read the cache for this name, so that this initial lookup happens
  // once, even if it finds nothing.
  bool cacheRead = false;
  int failures = 0;
  // Uses the steady clock so that changes to the system time don't stretch or cut the back-off.
  // The default value lies in the past and means no waiting.
  SteadyClock::time_point retryAt{};
  std::string lastError;
};

std::expected<std::string, std::string> CheckServerName(std::string_view serverName) {
  if (serverName.empty()) return std::unexpected("acme: missing server name");
  if (serverName.find('.') == std::string_view::npos) {
    return std::unexpected("acme: server name \"" + std::string(serverName) + "\" has no dot");
  }
  std::string name = lower(serverName);
  bool ok = name.size() <= 253;
  std::size_t start = 0;
  std::string_view last;
  while (ok) {
    auto dot = name.find('.', start);
    // Without a further dot, npos is passed as the length and takes the rest of the name as the
    // last label.
    std::string_view label =
        std::string_view(name).substr(start, dot == std::string::npos ? dot : dot - start);
    ok = !label.empty() && label.size() <= 63 && label.front() != '-' && label.back() != '-' &&
         std::all_of(label.begin(), label.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; });
    last = label;
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  // An all-digit last label means an address, which no certificate of ours may name.
  if (ok) ok = !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
  if (!ok)
    return std::unexpected("acme: server name \"" + std::string(serverName) + "\" is not a valid host name");
  return name;
}

HostPolicyFunc HostWhitelist(std::vector<std::string> hosts) {
  std::set<std::string> allowed;
  for (const auto& h : hosts) allowed.insert(lower(h));
  return [allowed = std::move(allowed)](const std::string& host) -> std::expected<void, std::string> {
    if (allowed.contains(lower(host))) return {};
    return std::unexpected("acme: host \"" + host + "\" is not allowed");
  };
}

Manager::Manager(Options o)
    : opts_(std::move(o)),
      cache_(opts_.CacheStore ? opts_.CacheStore : std::make_shared<const DirCache>(opts_.CacheDir)) {
  // Started in the body, when the members are already constructed, because the thread uses them at
  // once.
  renewer_ = std::thread([this] { renewLoop(); });
}

Manager::~Manager() {
  {
    // The flag is set under `mu_` so that the renewer can't miss it between testing its condition
    // and going to sleep. The join then waits for a renewal already running to finish; the
    // remaining due names are skipped.
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  renewer_.join();
}

int Manager::OrdersCreated() const {
  std::lock_guard lock(clientMu_);
  // Before the first issuance there is no client yet, which counts as no orders.
  return client_ ? client_->OrdersCreated() : 0;
}

std::vector<std::pair<std::string, SysClock::time_point>> Manager::Expiries() const {
  std::vector<std::pair<std::string, SysClock::time_point>> out;
  std::lock_guard lock(mu_);
  for (const auto& [name, st] : names_) {
    // Names still waiting for their first certificate are left out; expired ones are listed.
    if (st->cert) out.emplace_back(name, st->notAfter);
  }
  return out;
}

// Answers without ever placing an order. At most it reads the cache, and only if nobody has done
// so for this name.
bool Manager::HasCertificate(const std::string& serverName) {
  auto name = CheckServerName(serverName);
  if (!name) return false;
  auto st = state(*name);
  {
    std::lock_guard lock(mu_);
    if (usable(*st)) return true;
  }
  // An issuance under way means there is none yet; waiting for it would hold the caller for minutes.
  std::unique_lock issuing(st->issueMu, std::try_to_lock);
  if (!issuing) return false;
  {
    std::lock_guard lock(mu_);
    if (usable(*st)) return true;
    // `exchange` returns the old value: true means the cache was consulted earlier, so its answer
    // is already reflected in the state.
    if (std::exchange(st->cacheRead, true)) return false;
  }
  auto cached = loadCached(*name);
  if (!cached || !*cached) return false;
  install(*st, *cached);
  std::lock_guard lock(mu_);
  // The cached certificate may have expired, so having installed one is not yet a yes.
  return usable(*st) != nullptr;
}

std::shared_ptr<Manager::NameState> Manager::state(const std::string& name) {
  std::lock_guard lock(mu_);
  auto& st = names_[name];
  if (!st) st = std::make_shared<NameState>();
  return st;
}

// Callers must hold `mu_`. The returned pointer keeps the certificate alive even if a renewal
// swaps it out right afterwards.
Manager::CertPtr Manager::usable(const NameState& st) const {
  return st.cert && SysClock::now() < st.notAfter ? st.cert : nullptr;
}

// Built on first use. Any failure leaves `client_` empty, so the next caller tries again from the
// start.
std::expected<std::shared_ptr<Client>, std::string> Manager::client() {
  std::lock_guard lock(clientMu_);
  if (client_) return client_;
  // The account key is made once and kept: losing it would orphan the account.
  // Instances sharing the cache make it one at a time, so they share the account.
  auto held = cache_->Lock(accountKeyFile);
  if (!held) return std::unexpected(held.error());
  auto stored = cache_->Get(accountKeyFile);
  // A failed read must not pass for a missing key, or a new key would be made in place of the
  // existing one. Only an empty optional means that none is stored.
  if (!stored) return std::unexpected(stored.error());
  PKey key;
  if (*stored) {
    auto parsed = ParsePrivateKeyPEM(**stored);
    if (!parsed) return std::unexpected("acme: the cached account key is unreadable: " + parsed.error());
    key = *parsed;
  } else {
    auto made = GenerateP256Key();
    if (!made) return std::unexpected(made.error());
    auto pem = PrivateKeyPEM(made->get());
    if (!pem) return std::unexpected(pem.error());
    // The key has to be stored before a client uses it; otherwise an account could be registered
    // under a key that is gone after a restart.
    if (auto put = cache_->Put(accountKeyFile, *pem); !put) return std::unexpected(put.error());
    key = *made;
  }
  client_ = std::make_shared<Client>(opts_.DirectoryURL, opts_.CAFile, key);
  return client_;
}

namespace {

// The cache file of a name: its private key, then the chain, leaf first.
std::expected<std::shared_ptr<const http::CertifiedKey>, std::string> parseBundle(const std::string& name,
                                                                                  std::string_view pem) {
  // Both parsers get the whole text, as each skips PEM blocks of the other kind.
  auto key = ParsePrivateKeyPEM(pem);
  if (!key) return std::unexpected(key.error());
  auto certs = ParseCertificatesPEM(pem);
  if (!certs) return std::unexpected(certs.error());
  X509* leaf = certs->front().get();
  if (X509_check_private_key(leaf, key->get()) != 1) {
    return std::unexpected(OpenSSLError("the certificate does not match its key"));
  }
  if (X509_check_host(leaf, name.data(), name.size(), 0, nullptr) != 1) {
    return std::unexpected("acme: the certificate does not cover " + name);
  }
  auto ck = std::make_shared<http::CertifiedKey>();
  ck->Leaf = certs->front();
  // Everything after the leaf; for a file holding the leaf and one intermediate, this is one
  // certificate.
  ck->Chain.assign(certs->begin() + 1, certs->end());
  ck->Key = *key;
  return ck;
}

}  // namespace

// Has three outcomes: an error when the cache can't be read, a null pointer when there is no
// usable file, or the certificate. Expiry is not checked, so callers test that after installing.
std::expected<Manager::CertPtr, std::string> Manager::loadCached(const std::string& name) {
  auto data = cache_->Get(certFile(name));
  if (!data) return std::unexpected(data.error());
  if (!*data) return CertPtr();
  auto ck = parseBundle(name, **data);
  // A damaged or foreign file is replaced by a new issuance rather than served.
  if (!ck) return CertPtr();
  return *ck;
}

// Callers hold the name's `issueMu` but not `mu_`, which is taken here. Clearing the back-off lets
// the next renewal start afresh, and `kicked_` makes the renewer recompute its wake-up time for
// the new dates.
void Manager::install(NameState& st, CertPtr cert) {
  {
    std::lock_guard lock(mu_);
    st.notBefore = NotBefore(cert->Leaf.get());
    st.notAfter = NotAfter(cert->Leaf.get());
    st.cert = std::move(cert);
    st.failures = 0;
    st.retryAt = {};
    st.lastError.clear();
    kicked_ = true;
  }
  wake_.notify_all();
}

// The caller must hold `issueMu` and the cache's lock for the name. Each failing step in attempt
// returns through the same place, so all of them count towards the back-off. A certificate already
// held stays installed when the attempt fails.
std::expected<Manager::CertPtr, std::string> Manager::issue(const std::string& name, NameState& st) {
  std::optional<std::chrono::seconds> refusedFor;
  auto attempt = [&]() -> std::expected<CertPtr, std::string> {
    auto c = client();
    if (!c) return std::unexpected(c.error());
    // Each certificate gets a fresh key, separate from the account key.
    auto key = GenerateP256Key();
    if (!key) return std::unexpected(key.error());
    ChallengeSink sink{
        [this](const std::string& token, const std::string& keyAuth) {
          {
            std::lock_guard lock(mu_);
            challenges_[token] = keyAuth;
          }
          // The authority's request may reach any instance behind the balancer.
          if (cache_->Shared()) (void)cache_->Put(challengeEntry(token), keyAuth);
        },
        [this](const std::string& token) {
          {
            std::lock_guard lock(mu_);
            challenges_.erase(token);
          }
          if (cache_->Shared()) (void)cache_->Delete(challengeEntry(token));
        },
    };
    auto chain =
        (*c)->ObtainCertificate(name, key->get(), sink, SteadyClock::now() + opts_.IssueTimeout, &refusedFor);
    if (!chain) return std::unexpected(chain.error());
    auto keyPEM = PrivateKeyPEM(key->get());
    if (!keyPEM) return std::unexpected(keyPEM.error());
    std::string bundle = *keyPEM + *chain;
    // Checks the new chain against its key and name just as a cached file is checked, so a
    // mismatch counts as a failed attempt and is neither stored nor served.
    auto ck = parseBundle(name, bundle);
    if (!ck) return std::unexpected(ck.error());
    // The certificate is good even when the disk is not; it is kept in memory then.
    (void)cache_->Put(certFile(name), bundle);
    return *ck;
  };

  auto result = attempt();
  if (result) {
    install(st, *result);
    return result;
  }
  std::lock_guard lock(mu_);
  ++st.failures;
  auto wait = opts_.BackoffMin;
  // The wait doubles with each failure in a row: the third runs the loop for i = 1 and 2, giving
  // four times `BackoffMin`. Stopping at `BackoffMax` also keeps the value from growing without
  // bound, and the min below trims the last doubling. A wait named by the authority can exceed
  // `BackoffMax`, but not seven days.
  for (int i = 1; i < st.failures && wait < opts_.BackoffMax; ++i) wait *= 2;
  wait = std::min(wait, opts_.BackoffMax);
  // A rate limit names its own end; asking sooner only prolongs it.
  if (refusedFor) wait = std::max(wait, std::min<std::chrono::seconds>(*refusedFor, std::chrono::days(7)));
  st.retryAt = SteadyClock::now() + wait;
  st.lastError = result.error();
  return result;
}

// The checks run from cheapest to dearest, and the common case ends at the first look in memory.
// Host policy comes before any state is created, so a refused name leaves no entry behind.
std::expected<std::shared_ptr<const http::CertifiedKey>, std::string> Manager::GetCertificate(
    const std::string& serverName) {
  auto name = CheckServerName(serverName);
  if (!name) return std::unexpected(name.error());
  if (opts_.HostPolicy) {
    if (auto allowed = opts_.HostPolicy(*name); !allowed) return std::unexpected(allowed.error());
  }
  auto st = state(*name);
  {
    std::lock_guard lock(mu_);
    if (auto c = usable(*st)) return c;
  }
  // Handshakes for a name without a certificate queue here behind one issuance.
  std::lock_guard issuing(st->issueMu);
  bool readCache = false;
  {
    std::lock_guard lock(mu_);
    // Whoever held `issueMu` before may have installed a certificate meanwhile, so the queued
    // handshakes leave here without ordering again.
    if (auto c = usable(*st)) return c;
    readCache = !std::exchange(st->cacheRead, true);
  }
  if (readCache) {
    auto cached = loadCached(*name);
    // A failed cache read is treated like a miss here and leads on to ordering. An expired
    // certificate is installed too, but fails the check below and is replaced.
    if (cached && *cached) {
      install(*st, *cached);
      std::lock_guard lock(mu_);
      if (auto c = usable(*st)) return c;
    }
  }
  {
    std::lock_guard lock(mu_);
    // Handshakes that queued behind a failed issuance end here with its error, instead of each
    // placing an order of its own.
    if (SteadyClock::now() < st->retryAt) return std::unexpected(st->lastError + " (will retry later)");
  }
  // Other instances sharing the cache: one orders, the rest wait here and
  // then pick up what it stored.
  auto held = cache_->Lock(certFile(*name));
  if (!held) return std::unexpected(held.error());
  // An unshared cache has no other writer to wait for, so the read above was enough.
  if (cache_->Shared()) {
    if (auto c = storedElsewhere(*name, *st)) {
      install(*st, c);
      std::lock_guard lock(mu_);
      if (auto u = usable(*st)) return u;
    }
  }
  return issue(*name, *st);
}

// Returns the cached certificate only if it expires later than the one in memory. During a renewal
// the cache usually still holds the current certificate; its equal expiry yields null, and the
// caller goes on to order.
Manager::CertPtr Manager::storedElsewhere(const std::string& name, const NameState& st) {
  auto cached = loadCached(name);
  if (!cached || !*cached) return nullptr;
  const auto notAfter = NotAfter((*cached)->Leaf.get());
  std::lock_guard lock(mu_);
  if (st.cert && notAfter <= st.notAfter) return nullptr;
  return *cached;
}

// Each pass scans the names under `mu_`, renews what is due with `mu_` released, then scans again.
// It sleeps only when a scan finds nothing due.
void Manager::renewLoop() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    auto now = SysClock::now();
    auto steadyNow = SteadyClock::now();
    // An upper limit on the sleep; an earlier renewal time shortens it.
    auto next = now + std::chrono::hours(1);
    std::vector<std::pair<std::string, std::shared_ptr<NameState>>> due;
    // With `RenewBefore` at 30 days, a 90-day certificate is due on day 60, the later of day 60
    // and day 45. One valid for 6 days is due on day 3, as 30 days ahead would lie before its
    // start.
    for (auto& [name, st] : names_) {
      if (!st->cert) continue;
      // Renew RenewBefore ahead of expiry, or at half the lifetime for short-lived certificates.
      auto renewAt =
          std::max(st->notAfter - opts_.RenewBefore, st->notBefore + (st->notAfter - st->notBefore) / 2);
      // The back-off runs on the steady clock, so what is left of it is added to the system time
      // to compare with the expiry dates.
      if (steadyNow < st->retryAt) renewAt = std::max(renewAt, now + (st->retryAt - steadyNow));
      if (renewAt <= now) {
        // The copied shared pointer keeps the state valid once `mu_` is released for the renewals.
        due.emplace_back(name, st);
      } else {
        next = std::min(next, renewAt);
      }
    }
    if (!due.empty()) {
      lock.unlock();
      for (auto& [name, st] : due) {
        std::lock_guard issuing(st->issueMu);
        bool still;
        {
          // Waiting for `issueMu` or for earlier names can take long, so the decision is made
          // anew: a handshake may have replaced the certificate or failed, or the manager may be
          // stopping.
          std::lock_guard check(mu_);
          still = !stop_ && st->cert &&
                  SysClock::now() >= std::max(st->notAfter - opts_.RenewBefore,
                                              st->notBefore + (st->notAfter - st->notBefore) / 2) &&
                  SteadyClock::now() >= st->retryAt;
        }
        if (!still) continue;
        // Renewal is one instance's job too: the others find its certificate.
        auto held = cache_->Lock(certFile(name));
        if (!held) continue;
        if (cache_->Shared()) {
          if (auto c = storedElsewhere(name, *st)) {
            install(*st, c);
            continue;
          }
        }
        // The old certificate keeps serving while the new one is issued.
        countRenewal(issue(name, *st).has_value());
      }
      lock.lock();
      // Scans again instead of sleeping, since time has passed and the new dates have to be taken
      // into account.
      continue;
    }
    // `mu_` has been held since the scan, so earlier installs are already reflected in next. A
    // later one sets the flag again and ends the wait.
    kicked_ = false;
    wake_.wait_until(lock, next, [this] { return stop_ || kicked_; });
  }
}

std::expected<std::string, std::string> Manager::ChallengeResponse(std::string_view token) const {
  {
    std::lock_guard lock(mu_);
    auto it = challenges_.find(token);
    // Returns a copy of the answer, as the entry may be erased as soon as the lock is released.
    if (it != challenges_.end()) return it->second;
  }
  // Another instance may be the one ordering.
  if (cache_->Shared() && plausibleToken(token)) {
    std::expected<std::optional<std::string>, std::string> shared;
    // The order of the tests matters: shared is looked at only after `RunBlocking` reports true,
    // then for a read error, then for a missing entry.
    if (http::RunBlocking([&] { shared = cache_->Get(challengeEntry(token)); }) && shared && *shared)
      return **shared;
  }
  return std::unexpected("acme: no challenge pending for this token");
}

// The handler captures this manager, so the manager must outlive it. Challenge paths are answered
// over plain HTTP, and other GET and HEAD requests are sent to HTTPS.
http::Handler Manager::HTTPHandler() {
  return [this](http::ResponseWriter& w, http::Request& r) {
    const std::string& path = r.Url.Path;
    if (path.starts_with(challengePrefix)) {
      auto answer = ChallengeResponse(std::string_view(path).substr(challengePrefix.size()));
      if (!answer) {
        http::Error(w, answer.error(), http::StatusNotFound);
        return;
      }
      w.Header().Set("Content-Type", "text/plain");
      w.Write(*answer);
      return;
    }
    // Clients commonly repeat a redirected POST as a GET without its body, so other methods get an
    // error instead of a redirect.
    if (r.Method != "GET" && r.Method != "HEAD") {
      http::Error(w, "Use HTTPS", http::StatusBadRequest);
      return;
    }
    // An absolute-form target carries scheme and host of its own; only its path and query count.
    std::string uri = r.RequestURI.starts_with("/") ? r.RequestURI : r.Url.RequestURI();
    http::Redirect(w, r, "https://" + httpsHost(r.Host) + uri, http::StatusFound);
  };
}

}  // namespace tessera::platform::acme
