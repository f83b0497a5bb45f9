#pragma once

#include <functional>

#include "platform/http/lane.hpp"
#include "platform/http/response.hpp"

namespace tessera::auth {

// Runs fn (store access, bcrypt) on the worker lane. When the lane is full
// the request is answered 503 with Retry-After and false is returned: the
// caller stops there.
inline bool Blocking(platform::http::ResponseWriter& w, const std::function<void()>& fn) {
  if (platform::http::RunBlocking(fn)) return true;
  platform::http::ServiceUnavailable(w);
  return false;
}

}  // namespace tessera::auth
