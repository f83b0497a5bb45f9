/*
 * Obtains certificates from an ACME authority (RFC 8555) by proving control of a name with http-01
 * challenges. Exchange does one HTTPS request; signedPost wraps a payload in a signed envelope
 * with a one-time nonce; post repeats it on a bad nonce and turns other error statuses into texts.
 * On top of these, obtain makes sure of the account, places an order, settles its authorizations,
 * finalises it and downloads the chain. EnsureAccount must succeed first, as it loads the
 * directory and account URL the other steps read. mu_ guards that shared state and is released
 * before network calls, while accountMu_ is held throughout registration.
 */
#include "platform/acme/client.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <ctime>
#include <thread>

#include "platform/http/client.hpp"
#include "platform/text/ascii.hpp"

namespace tessera::platform::acme {

namespace json = boost::json;
namespace http = platform::http;

namespace {

constexpr std::size_t maxBody = 1 << 20;  // chains and problem documents are far smaller
// Counts the retries after the first try, so one post sends at most eleven requests.
constexpr int badNonceRetries = 10;
// Used between polls when the authority sends no Retry-After that can be read.
constexpr std::chrono::seconds defaultPoll{1};

std::expected<json::object, std::string> parseObject(const Response& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.Body, ec);
  if (ec || !v.is_object()) return std::unexpected("acme: the authority sent an unreadable answer");
  return std::move(v.as_object());
}

// A missing member and one that is not a string both come back empty, so callers have one case to
// test.
std::string str(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : std::string();
}

// A problem document (RFC 7807) as one error text.
std::string problemText(const Response& r) {
  boost::system::error_code ec;
  json::value v = json::parse(r.Body, ec);
  // The status alone is reported when the body is not a JSON object. With detail "slow down" and
  // type "t", a 429 reads "acme: the authority answered 429: slow down (t)".
  std::string msg = "acme: the authority answered " + std::to_string(r.Status);
  if (!ec && v.is_object()) {
    std::string type = str(v.as_object(), "type");
    std::string detail = str(v.as_object(), "detail");
    if (!detail.empty()) msg += ": " + detail;
    if (!type.empty()) msg += " (" + type + ")";
  }
  return msg;
}

// What the authority asked for when it refused for now (rate limits, maintenance),
// collected on the issuing thread and handed to the caller of ObtainCertificate.
thread_local std::optional<std::chrono::seconds> refusalRetryAfter;

std::string refusal(const Response& r) {
  // Other refusals leave the stored wait alone; ObtainCertificate clears it at the start of each
  // call.
  if (r.Status == 429 || r.Status == 503) {
    if (auto wait = ParseRetryAfter(r.RetryAfter, std::chrono::system_clock::now())) refusalRetryAfter = wait;
  }
  return problemText(r);
}

bool isBadNonce(const Response& r) {
  if (r.Status != 400) return false;
  boost::system::error_code ec;
  json::value v = json::parse(r.Body, ec);
  return !ec && v.is_object() && str(v.as_object(), "type") == "urn:ietf:params:acme:error:badNonce";
}

// Sleeps for what the authority asked, or a second, failing when that passes the deadline.
std::expected<void, std::string> waitBeforePoll(const Response& r,
                                                std::chrono::steady_clock::time_point deadline,
                                                std::string_view what) {
  auto wait = ParseRetryAfter(r.RetryAfter, std::chrono::system_clock::now()).value_or(defaultPoll);
  // Checked before sleeping, so a wait that would end past the deadline fails at once instead of
  // using up the time left.
  if (std::chrono::steady_clock::now() + wait > deadline) {
    return std::unexpected("acme: timed out waiting for the " + std::string(what));
  }
  std::this_thread::sleep_for(wait);
  return {};
}

}  // namespace

std::expected<Response, std::string> Exchange(const std::string& method, const std::string& url,
                                              const std::string& caFile, const std::string& body,
                                              const std::string& accept) {
  http::ClientRequest req;
  req.Method = method;
  req.URL = url;
  req.Body = body;
  // The account key signs every request; never let it travel in the clear.
  req.HTTPSOnly = true;
  req.CAFile = caFile;
  req.UserAgent = "tessera-acme/1";
  // An answer cut off at this limit is refused below, so a partial chain or document is not passed
  // on.
  req.BodyLimit = maxBody;
  if (method == "POST") req.Headers.emplace_back("Content-Type", "application/jose+json");
  if (!accept.empty()) req.Headers.emplace_back("Accept", accept);
  // Failing here means there was no answer. An error status is still returned as a Response, for
  // the caller to judge.
  auto resp = http::Do(req);
  if (!resp) return std::unexpected("acme: " + resp.error());
  if (resp->Truncated) return std::unexpected(std::string("acme: the authority's answer is too large"));
  Response r;
  r.Status = resp->StatusCode;
  r.Body = std::move(resp->Body);
  r.ContentType = resp->HeaderValue("content-type");
  r.Location = resp->HeaderValue("location");
  r.ReplayNonce = resp->HeaderValue("replay-nonce");
  r.RetryAfter = resp->HeaderValue("retry-after");
  return r;
}

std::optional<std::chrono::seconds> ParseRetryAfter(const std::string& value,
                                                    std::chrono::system_clock::time_point now) {
  std::string v(text::TrimOWS(value));
  if (v.empty()) return std::nullopt;
  // Retry-After is either a number of seconds or an HTTP date; digits alone mean the former.
  if (std::all_of(v.begin(), v.end(), [](unsigned char ch) { return std::isdigit(ch); })) {
    // Nine digits at most keeps stol from overflowing: "120" gives 120 seconds, while ten digits
    // count as no value.
    if (v.size() > 9) return std::nullopt;
    return std::chrono::seconds(std::stol(v));
  }
  std::tm tm{};
  const char* end = strptime(v.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // Text left over after "GMT" makes the date unreadable.
  if (end == nullptr || *end != '\0') return std::nullopt;
  // The date is in GMT, so timegm is needed; mktime would shift it by the local time zone.
  auto at = std::chrono::system_clock::from_time_t(timegm(&tm));
  if (at <= now) return std::chrono::seconds(0);
  // Rounded up so that the wait does not end early: a date 1.2 seconds ahead gives 2 seconds.
  return std::chrono::ceil<std::chrono::seconds>(at - now);
}

Client::Client(std::string directoryURL, std::string caFile, PKey accountKey)
    : directoryURL_(std::move(directoryURL)), caFile_(std::move(caFile)), key_(std::move(accountKey)) {
  // A constructor cannot return the error, so an unsuitable key leaves these empty and
  // EnsureAccount reports it.
  jwk_ = PublicJWK(key_.get()).value_or("");
  thumbprint_ = JWKThumbprint(key_.get()).value_or("");
}

int Client::OrdersCreated() const {
  std::lock_guard lock(mu_);
  return orders_;
}

std::expected<void, std::string> Client::loadDirectory() {
  {
    // The directory is fetched once and then kept for the life of the client. The lock is dropped
    // before the request, so other threads are not held up by the network.
    std::lock_guard lock(mu_);
    if (dir_) return {};
  }
  auto r = Exchange("GET", directoryURL_, caFile_);
  if (!r) return std::unexpected(r.error());
  if (r->Status != 200) return std::unexpected(refusal(*r));
  auto o = parseObject(*r);
  if (!o) return std::unexpected(o.error());
  Directory d{str(*o, "newNonce"), str(*o, "newAccount"), str(*o, "newOrder")};
  // Checked before storing, so once dir_ is set its three addresses are not empty.
  if (d.NewNonce.empty() || d.NewAccount.empty() || d.NewOrder.empty()) {
    return std::unexpected("acme: the directory lacks newNonce, newAccount or newOrder");
  }
  std::lock_guard lock(mu_);
  dir_ = d;
  return {};
}

std::expected<std::string, std::string> Client::takeNonce() {
  std::string newNonce;
  {
    std::lock_guard lock(mu_);
    if (!nonces_.empty()) {
      // Taken out of the pool because a nonce is good for one request. The newest goes first,
      // being the least likely to have expired.
      std::string n = std::move(nonces_.back());
      nonces_.pop_back();
      return n;
    }
    // Needs a loaded directory: dir_ is dereferenced without a test.
    newNonce = dir_->NewNonce;
  }
  auto r = Exchange("HEAD", newNonce, caFile_);
  if (!r) return std::unexpected(r.error());
  if (r->ReplayNonce.empty()) return std::unexpected("acme: the authority gave no nonce");
  return r->ReplayNonce;
}

void Client::keepNonce(const std::string& nonce) {
  if (nonce.empty()) return;
  std::lock_guard lock(mu_);
  // A few spare nonces save round trips; old ones would only go stale.
  if (nonces_.size() < 8) nonces_.push_back(nonce);
}

std::expected<Response, std::string> Client::signedPost(const std::string& url,
                                                        const std::optional<std::string>& payload,
                                                        bool withJwk, const std::string& accept) {
  auto nonce = takeNonce();
  if (!nonce) return std::unexpected(nonce.error());
  // The authority compares the url in the signed header with the address the request came to, so
  // it must be the one posted to below.
  json::object header{{"alg", "ES256"}, {"nonce", *nonce}, {"url", url}};
  if (withJwk) {
    // The public key is sent in full just for registration, when there is no account URL yet;
    // later requests name the account by kid. EnsureAccount has already refused an empty jwk_,
    // which would make this parse throw.
    header["jwk"] = json::parse(jwk_);
  } else {
    std::lock_guard lock(mu_);
    header["kid"] = kid_;
  }
  std::string protected64 = Base64URL(json::serialize(header));
  // nullopt and "{}" are different requests: the first sends an empty payload and reads a
  // resource, the second is encoded as "e30".
  std::string payload64 = payload ? Base64URL(*payload) : std::string();  // empty payload: POST-as-GET
  // The signature covers the two encoded strings joined by a dot, so exactly these strings must go
  // into the envelope.
  auto sig = SignES256(key_.get(), protected64 + "." + payload64);
  if (!sig) return std::unexpected(sig.error());
  json::object jws{{"protected", protected64}, {"payload", payload64}, {"signature", Base64URL(*sig)}};
  auto r = Exchange("POST", url, caFile_, json::serialize(jws), accept);
  // Error answers feed the pool too. After a bad nonce, the fresh one from that answer is at the
  // back and serves the next try, unless another thread takes it first.
  if (r) keepNonce(r->ReplayNonce);
  return r;
}

std::expected<Response, std::string> Client::post(const std::string& url,
                                                  const std::optional<std::string>& payload, bool withJwk,
                                                  const std::string& accept) {
  // A rejected nonce is the authority asking for another try with a fresh one.
  for (int attempt = 0;; ++attempt) {
    auto r = signedPost(url, payload, withJwk, accept);
    if (!r) return r;
    // signedPost runs again in full, since a new nonce changes the header and so the signature.
    // Once the retries are used up, the 400 is reported like other refusals.
    if (isBadNonce(*r) && attempt < badNonceRetries) continue;
    if (r->Status >= 400) return std::unexpected(refusal(*r));
    return r;
  }
}

std::expected<void, std::string> Client::EnsureAccount() {
  if (jwk_.empty() || thumbprint_.empty())
    return std::unexpected("acme: the account key is not an ECDSA P-256 key");
  // Held across the network calls, so threads arriving together register once: the later ones wait
  // here and then find kid_ set. It is taken before mu_, and that order must be kept.
  std::lock_guard account(accountMu_);
  {
    std::lock_guard lock(mu_);
    if (!kid_.empty()) return {};
  }
  if (auto d = loadDirectory(); !d) return d;
  std::string newAccount;
  {
    std::lock_guard lock(mu_);
    newAccount = dir_->NewAccount;
  }
  // The same key always finds the same account, so registering again after a restart is harmless.
  auto r = post(newAccount, json::serialize(json::object{{"termsOfServiceAgreed", true}}), true);
  if (!r) return std::unexpected(r.error());
  if (r->Location.empty()) return std::unexpected("acme: the authority gave no account URL");
  std::lock_guard lock(mu_);
  // The account URL from Location becomes the kid of the requests that follow; setting it also
  // marks the account as ready.
  kid_ = r->Location;
  return {};
}

std::expected<std::string, std::string> Client::authorize(const std::string& authzURL,
                                                          const ChallengeSink& sink,
                                                          std::chrono::steady_clock::time_point deadline) {
  auto r = post(authzURL, std::nullopt, false);
  if (!r) return std::unexpected(r.error());
  auto authz = parseObject(*r);
  if (!authz) return std::unexpected(authz.error());
  std::string status = str(*authz, "status");
  // The authority may still hold an earlier proof for this name, and then no challenge is needed.
  // The string returned on success is empty and carries nothing.
  if (status == "valid") return std::string();
  if (status != "pending") return std::unexpected("acme: the authorization is " + status);

  std::string challengeURL, token;
  if (auto it = authz->find("challenges"); it != authz->end() && it->value().is_array()) {
    for (const auto& c : it->value().as_array()) {
      // Other challenge types are passed over, as the sink can answer just this one.
      if (c.is_object() && str(c.as_object(), "type") == "http-01") {
        challengeURL = str(c.as_object(), "url");
        token = str(c.as_object(), "token");
      }
    }
  }
  if (challengeURL.empty() || token.empty())
    return std::unexpected("acme: the authority offers no http-01 challenge");

  // The answer must be in place before the authority is told to look for it. It is the token, a
  // dot and the account key's thumbprint, which ties the proof to this account.
  sink.Put(token, token + "." + thumbprint_);
  // Takes the answer down again on each way out below, whether the authorization is valid, refused
  // or timed out. It refers to token, which is declared earlier and so outlives it.
  struct Cleanup {
    const ChallengeSink& sink;
    const std::string& token;
    ~Cleanup() { sink.Remove(token); }
  } cleanup{sink, token};

  // An empty object tells the authority the answer is in place.
  if (auto c = post(challengeURL, "{}", false); !c) return std::unexpected(c.error());
  for (;;) {
    // The first look comes without a wait; later ones follow the pause at the end of the loop.
    r = post(authzURL, std::nullopt, false);
    if (!r) return std::unexpected(r.error());
    authz = parseObject(*r);
    if (!authz) return std::unexpected(authz.error());
    status = str(*authz, "status");
    if (status == "valid") return std::string();
    if (status != "pending") {
      std::string why = "acme: the authorization is " + status;
      if (auto it = authz->find("challenges"); it != authz->end() && it->value().is_array()) {
        for (const auto& c : it->value().as_array()) {
          // The reason for a failed check sits in the challenge, not in the authorization, so the
          // details are gathered from there for the error text.
          if (!c.is_object()) continue;
          auto e = c.as_object().find("error");
          if (e != c.as_object().end() && e->value().is_object())
            why += ": " + str(e->value().as_object(), "detail");
        }
      }
      return std::unexpected(why);
    }
    if (auto w = waitBeforePoll(*r, deadline, "authorization"); !w) return std::unexpected(w.error());
  }
}

std::expected<std::string, std::string> Client::ObtainCertificate(
    const std::string& name, EVP_PKEY* certKey, const ChallengeSink& sink,
    std::chrono::steady_clock::time_point deadline, std::optional<std::chrono::seconds>* retryAfter) {
  // Clears what an earlier call on this thread may have left. The thread-local works because
  // obtain does its requests on the calling thread.
  refusalRetryAfter.reset();
  auto result = obtain(name, certKey, sink, deadline);
  // Overwritten on each call: empty on success, and on a failure during which no usable
  // Retry-After came with a 429 or 503.
  if (retryAfter != nullptr) *retryAfter = result ? std::nullopt : refusalRetryAfter;
  return result;
}

std::expected<std::string, std::string> Client::obtain(const std::string& name, EVP_PKEY* certKey,
                                                       const ChallengeSink& sink,
                                                       std::chrono::steady_clock::time_point deadline) {
  if (auto a = EnsureAccount(); !a) return std::unexpected(a.error());
  std::string newOrder;
  {
    std::lock_guard lock(mu_);
    newOrder = dir_->NewOrder;
  }
  json::object req{{"identifiers", json::array{json::object{{"type", "dns"}, {"value", name}}}}};
  auto r = post(newOrder, json::serialize(req), false);
  if (!r) return std::unexpected(r.error());
  {
    std::lock_guard lock(mu_);
    // Counted as soon as the authority accepts the order, even if a later step fails.
    ++orders_;
  }
  // Kept apart because r is replaced by later answers, while polling needs this address to the
  // end.
  std::string orderURL = r->Location;
  auto order = parseObject(*r);
  if (!order) return std::unexpected(order.error());
  if (orderURL.empty()) return std::unexpected("acme: the authority gave no order URL");

  if (auto it = order->find("authorizations"); it != order->end() && it->value().is_array()) {
    for (const auto& a : it->value().as_array()) {
      if (!a.is_string()) continue;
      // Done one after another, all against the same deadline; the first failure gives up the
      // order.
      if (auto done = authorize(std::string(a.as_string()), sink, deadline); !done) {
        return std::unexpected(done.error());
      }
    }
  }

  // Wait until the order may be finalised, finalise it with the CSR, then wait for the certificate.
  bool finalized = false;
  // order still holds the answer from its creation. A usual run goes: "pending", wait and fetch;
  // "ready", send the CSR; "processing", wait and fetch; "valid", leave the loop. If it is "ready"
  // from the start, the CSR goes out without a wait.
  for (;;) {
    std::string status = str(*order, "status");
    if (status == "valid") break;
    if (status == "invalid") return std::unexpected("acme: the order for " + name + " is invalid");
    // The flag keeps the CSR to one sending: if the order still reads "ready" afterwards, the loop
    // polls instead.
    if (status == "ready" && !finalized) {
      auto csr = CreateCSR(certKey, name);
      if (!csr) return std::unexpected(csr.error());
      r = post(str(*order, "finalize"), json::serialize(json::object{{"csr", Base64URL(*csr)}}), false);
      if (!r) return std::unexpected(r.error());
      finalized = true;
    } else {
      // r is the latest answer about the order, so its Retry-After sets the pause.
      if (auto w = waitBeforePoll(*r, deadline, "order"); !w) return std::unexpected(w.error());
      r = post(orderURL, std::nullopt, false);
      if (!r) return std::unexpected(r.error());
    }
    order = parseObject(*r);
    if (!order) return std::unexpected(order.error());
  }

  std::string certURL = str(*order, "certificate");
  if (certURL.empty()) return std::unexpected("acme: the valid order has no certificate URL");
  // The Accept header asks for the chain as PEM, and the body is returned as it came, without
  // being parsed here.
  r = post(certURL, std::nullopt, false, "application/pem-certificate-chain");
  if (!r) return std::unexpected(r.error());
  return r->Body;
}

}  // namespace tessera::platform::acme
