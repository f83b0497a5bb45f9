/*
 * Turns a POST body into a token that lets someone else open one URL. The caller's own token data
 * comes first, then the method, body and lifespan are checked in turn, and each failed check
 * answers and returns. The new token starts as a copy of the caller's data, so what the share does
 * not override carries over.
 */
#include "auth/share.hpp"

#include <chrono>
#include <limits>

#include "auth/guard.hpp"
#include "tokens/tokens.hpp"

namespace tessera::auth {

namespace http = platform::http;

namespace {

// now + days, or nothing when the instant leaves the range of a signed
// 64-bit count of nanoseconds.
std::optional<std::chrono::system_clock::time_point> expiryAfterDays(std::int64_t days) {
  using namespace std::chrono;
  // 24 * 60 * 60 seconds in nanoseconds.
  constexpr std::int64_t nsPerDay = 86'400'000'000'000;
  const std::int64_t now = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  std::int64_t span = 0, at = 0;
  // The addition runs only if the product fitted: 106751 days still fit in span, 106752 do not.
  if (__builtin_mul_overflow(days, nsPerDay, &span) || __builtin_add_overflow(now, span, &at))
    return std::nullopt;
  // The clock's own tick may be coarser than a nanosecond, hence the cast.
  return system_clock::time_point(duration_cast<system_clock::duration>(nanoseconds(at)));
}

}  // namespace

void GetShareToken(http::ResponseWriter& w, http::Request& r) {
  auto user = GetTokenData(r);
  if (!user) {
    http::Error(w, user.error(), http::StatusBadRequest);
    return;
  }
  if (r.Method != "POST") {
    http::Error(w, "method not allowed", http::StatusMethodNotAllowed);
    return;
  }
  auto body = http::ReadBody(r);
  if (!body) {
    http::RefuseBody(w, r, body.error());
    return;
  }
  wantedToken wanted;
  if (auto ok = platform::json::Unmarshal(*body, wanted, platform::json::RequestLimits); !ok) {
    http::Error(w, ok.error().message,
                ok.error().kind == platform::json::Error::Kind::Limit ? http::StatusRequestEntityTooLarge
                                                                      : http::StatusBadRequest);
    return;
  }
  if (wanted.URL.empty()) {
    http::Error(w, "url cannot be empty", http::StatusBadRequest);
    return;
  }
  TokenData share = *user;
  // Caller "ann" sharing for "bob" gives "ann_share_for_bob".
  share.Login = user->Login + "_share_for_" + wanted.Sharedfor;
  share.URL = wanted.URL;
  share.ReadOnly = wanted.ReadOnly;
  share.SharingUserLogin = wanted.Sharedfor;

  const auto expiry = expiryAfterDays(wanted.Lifespan);
  if (!expiry) {
    http::Error(w, "lifespan is out of range", http::StatusBadRequest);
    return;
  }
  auto token = tokens::Manager.CreateToken(share, *expiry);
  if (!token) {
    http::Error(w, token.error(), http::StatusBadRequest);
    return;
  }
  w.Write(*token);
}

}  // namespace tessera::auth
