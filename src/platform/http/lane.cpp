#include "platform/http/lane.hpp"

namespace tessera::platform::http {

// Handlers run on the growing handler pool, where blocking is allowed.
bool RunBlocking(const std::function<void()>& fn) {
  fn();
  return true;
}

}  // namespace tessera::platform::http
