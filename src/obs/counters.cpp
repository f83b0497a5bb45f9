/*
 * Counts refused requests and sign-in attempts in the default metrics registry. One Handles object
 * resolves the series once and keeps pointers to them, so counting is an array lookup and an
 * increment. CountRefusal picks its counter by the enum's value, and the SignInAttempt destructor
 * picks by method and outcome.
 */
#include "obs/counters.hpp"

#include <array>

#include "platform/metrics/metrics.hpp"

namespace tessera::obs {

namespace metrics = platform::metrics;

namespace {

// Indexed by the value of Refusal, so both lists must keep the same order and length: Xsrf is 3
// and finds "xsrf". CountRefusal does no range check.
constexpr std::array<std::string_view, 7> kRefusals = {"no_token", "bad_token", "expired",  "xsrf",
                                                       "role",     "url",       "read_only"};

// Every series is made at start-up: dashboards see zeros, not gaps, and the
// hot path never looks a series up.
struct Handles {
  std::array<metrics::Counter*, kRefusals.size()> refusals{};
  std::array<std::array<metrics::Counter*, 2>, 2> signIns{};  // [method][ok]

  Handles() {
    auto& r = metrics::Default().Counter("tessera_guard_refusals_total",
                                         "Requests the access guard refused, by reason.", {"reason"});
    for (std::size_t i = 0; i < kRefusals.size(); i++) refusals[i] = &r.With({std::string(kRefusals[i])});
    auto& s = metrics::Default().Counter("tessera_signins_total", "Sign-in attempts by method and outcome.",
                                         {"method", "outcome"});
    const char* methods[] = {"password", "oauth2"};
    for (int m = 0; m < 2; m++) {
      signIns[m][0] = &s.With({methods[m], "failure"});
      signIns[m][1] = &s.With({methods[m], "success"});
    }
  }
};

Handles& handles() {
  static Handles h;
  return h;
}
// Touching handles() during static initialisation is what creates the series at start-up instead
// of at the first count.
[[maybe_unused]] const Handles& registered = handles();

}  // namespace

void CountRefusal(Refusal reason) { handles().refusals[static_cast<std::size_t>(reason)]->Inc(); }

Refusal RefusalOfTokenError(std::string_view error) {
  // The texts are compared whole, so a reworded token error falls through to BadToken.
  if (error == "could not extract token") return Refusal::NoToken;
  if (error == "token expired") return Refusal::Expired;
  return Refusal::BadToken;
}

SignInAttempt::~SignInAttempt() {
  handles().signIns[method_ == SignInMethod::OAuth2 ? 1 : 0][ok_ ? 1 : 0]->Inc();
}

}  // namespace tessera::obs
