#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace tessera::auth {

// Limits on password guessing, from the environment (seconds for durations):
// LOGIN_MAX_FAILURES, LOGIN_FAILURE_WINDOW, LOGIN_BLOCK_MIN, LOGIN_BLOCK_MAX,
// LOGIN_THROTTLE_ENTRIES.
struct ThrottleSettings {
  // Failures within Window that block further attempts.
  int MaxFailures = 5;
  std::chrono::seconds Window{15 * 60};
  // The first block; each failure after a block doubles it, up to BlockMax.
  std::chrono::seconds BlockMin{60};
  std::chrono::seconds BlockMax{60 * 60};
  // Counters kept at most, per kind (addresses, logins); the least recently
  // used goes first.
  std::size_t MaxEntries = 100000;

  static ThrottleSettings FromEnvironment();
};

// Counts failed sign-ins per client address and per login. Thread-safe.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Throttle(ThrottleSettings s, std::function<Clock::time_point()> now = Clock::now);

  // Zero when an attempt may go ahead, else how long the caller must wait
  // (the longer of the address's and the login's block), rounded up.
  std::chrono::seconds Check(std::string_view address, std::string_view login);
  void Failure(std::string_view address, std::string_view login);
  // A success clears the login's failures; the address keeps its own, so one
  // account of one's own does not reset the count of guesses at others.
  void Success(std::string_view login);

  [[nodiscard]] const ThrottleSettings& Settings() const { return settings_; }

 private:
  struct Counter {
    // Failures since windowStart; a window of fixed length keeps a counter
    // at a few words whatever the settings.
    int count = 0;
    Clock::time_point windowStart{};
    Clock::time_point last{};
    Clock::time_point blockedUntil{};
    int level = 0;  // blocks so far in this run of failures
    std::list<std::string>::iterator lru;
  };
  struct Table {
    std::unordered_map<std::string, Counter> counters;
    std::list<std::string> order;  // most recently used first
  };

  Counter& touch(Table& t, std::string_view key);
  Counter* find(Table& t, std::string_view key);
  void fail(Table& t, std::string_view key, Clock::time_point now);
  Clock::duration wait(Table& t, std::string_view key, Clock::time_point now);

  ThrottleSettings settings_;
  std::function<Clock::time_point()> now_;
  std::mutex mu_;
  Table addresses_;
  Table logins_;
};

// The address part of "ip:port" or "[ipv6]:port".
std::string_view ClientAddress(std::string_view remoteAddr);

// The server's own throttle, with the settings of the environment.
Throttle& SignInThrottle();

}  // namespace tessera::auth
