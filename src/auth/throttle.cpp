/*
 * Slows down password guessing by counting failed sign-ins in two tables, one keyed by address and
 * one by login. Callers ask Check before an attempt and report the outcome through Failure or
 * Success. Each table pairs a hash map with a list in order of use, and the two must hold the same
 * keys; one mutex guards both tables.
 */
#include "auth/throttle.hpp"

#include <algorithm>
#include <charconv>

#include "log/logger.hpp"
#include "platform/env/env.hpp"

namespace tessera::auth {

namespace {

// A positive whole number from the environment, or fallback (an unusable
// value is reported once at start-up).
long long envNumber(const char* name, long long fallback) {
  const std::string v = platform::env::Get(name);
  if (v.empty()) return fallback;
  const std::string_view s(v);
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The number must fill the whole text, so "15m" is refused, and so is "+5", as from_chars takes
  // no plus sign.
  if (ec != std::errc() || end != s.data() + s.size() || n <= 0) {
    log::Logger.Printf("{} must be a positive whole number; using {}", name, fallback);
    return fallback;
  }
  return n;
}

}  // namespace

ThrottleSettings ThrottleSettings::FromEnvironment() {
  ThrottleSettings s;
  // Capped so that the value fits an int.
  s.MaxFailures =
      static_cast<int>(std::min<long long>(envNumber("LOGIN_MAX_FAILURES", s.MaxFailures), 1 << 20));
  s.Window = std::chrono::seconds(envNumber("LOGIN_FAILURE_WINDOW", s.Window.count()));
  s.BlockMin = std::chrono::seconds(envNumber("LOGIN_BLOCK_MIN", s.BlockMin.count()));
  s.BlockMax = std::chrono::seconds(envNumber("LOGIN_BLOCK_MAX", s.BlockMax.count()));
  // A cap below the first block would cut it short: a minimum of 7200 with the default maximum of
  // 3600 raises the maximum to 7200.
  s.BlockMax = std::max(s.BlockMax, s.BlockMin);
  s.MaxEntries =
      static_cast<std::size_t>(envNumber("LOGIN_THROTTLE_ENTRIES", static_cast<long long>(s.MaxEntries)));
  return s;
}

Throttle::Throttle(ThrottleSettings s, std::function<Clock::time_point()> now)
    : settings_(s), now_(std::move(now)) {}

Throttle::Counter* Throttle::find(Table& t, std::string_view key) {
  auto it = t.counters.find(std::string(key));
  if (it == t.counters.end()) return nullptr;
  // Splicing moves the node without invalidating iterators, so lru stays valid.
  t.order.splice(t.order.begin(), t.order, it->second.lru);
  return &it->second;
}

Throttle::Counter& Throttle::touch(Table& t, std::string_view key) {
  if (Counter* c = find(t, key)) return *c;
  // Makes room before adding, so the table never exceeds MaxEntries. The map entry goes first
  // because its key is read from the list node.
  if (t.counters.size() >= settings_.MaxEntries && !t.order.empty()) {
    t.counters.erase(t.order.back());
    t.order.pop_back();
  }
  t.order.emplace_front(key);
  Counter& c = t.counters[t.order.front()];
  c.lru = t.order.begin();
  return c;
}

void Throttle::fail(Table& t, std::string_view key, Clock::time_point now) {
  Counter& c = touch(t, key);
  // A quiet window after the last failure (or the end of the last block)
  // forgives the run of failures.
  if (now - std::max(c.last, c.blockedUntil) > settings_.Window) {
    c.count = 0;
    c.level = 0;
  }
  // A new window restarts the count but keeps level, so a run that has already led to a block goes
  // on blocking.
  if (c.count == 0 || now - c.windowStart > settings_.Window) {
    c.windowStart = now;
    c.count = 0;
  }
  ++c.count;
  c.last = now;
  // With the defaults, failures 1 to 4 return here and the fifth blocks for 60 seconds. From then
  // on level is above 0, and each further failure blocks at once: 120, 240 and so on up to 3600.
  if (c.level == 0 && c.count < settings_.MaxFailures) return;
  // Doubling from BlockMin; the shift stops growing long before it overflows.
  auto block = settings_.BlockMin * (1LL << std::min(c.level, 30));
  block = std::min<std::chrono::seconds>(block, settings_.BlockMax);
  c.blockedUntil = now + block;
  ++c.level;
}

Throttle::Clock::duration Throttle::wait(Table& t, std::string_view key, Clock::time_point now) {
  Counter* c = find(t, key);
  if (c == nullptr || c->blockedUntil <= now) return Clock::duration::zero();
  return c->blockedUntil - now;
}

std::chrono::seconds Throttle::Check(std::string_view address, std::string_view login) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  const auto d = std::max(wait(addresses_, address, now), wait(logins_, login, now));
  // Rounding up keeps a remaining 0.2 seconds from reading as zero, which means "go ahead".
  return std::chrono::ceil<std::chrono::seconds>(d);
}

void Throttle::Failure(std::string_view address, std::string_view login) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  fail(addresses_, address, now);
  fail(logins_, login, now);
}

void Throttle::Success(std::string_view login) {
  std::lock_guard lock(mu_);
  auto it = logins_.counters.find(std::string(login));
  if (it == logins_.counters.end()) return;
  // The list node goes first, since its iterator is stored in the counter erased next.
  logins_.order.erase(it->second.lru);
  logins_.counters.erase(it);
}

std::string_view ClientAddress(std::string_view remoteAddr) {
  if (remoteAddr.starts_with('[')) {
    const auto close = remoteAddr.find(']');
    if (close != std::string_view::npos) return remoteAddr.substr(1, close - 1);
  }
  const auto colon = remoteAddr.rfind(':');
  // Exactly one colon: "ip:port"; more is a bare IPv6 address.
  if (colon != std::string_view::npos && remoteAddr.find(':') == colon) return remoteAddr.substr(0, colon);
  return remoteAddr;
}

Throttle& SignInThrottle() {
  // Built on the first call, so later changes to the environment have no effect.
  static Throttle throttle(ThrottleSettings::FromEnvironment());
  return throttle;
}

}  // namespace tessera::auth
