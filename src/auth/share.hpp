#pragma once

#include <cstdint>
#include <string>

#include "platform/http/response.hpp"
#include "platform/json/json.hpp"

namespace tessera::auth {

// The body of a share request.
struct wantedToken {
  std::string Sharedfor;
  std::string URL;
  std::int64_t Lifespan = 0;  // days of 24 hours
  bool ReadOnly = false;

  static constexpr auto JsonFields() {
    using namespace platform::json;
    return Fields(Field("sharedfor", &wantedToken::Sharedfor), Field("url", &wantedToken::URL),
                  Field("lifespan", &wantedToken::Lifespan), Field("readonly", &wantedToken::ReadOnly));
  }
};

// Issues a sealed token that opens one URL for a number of days on behalf of
// the caller, optionally for GET requests only.
void GetShareToken(platform::http::ResponseWriter& w, platform::http::Request& r);

}  // namespace tessera::auth
