#pragma once

#include <cstdlib>
#include <string>

namespace tessera::platform::env {

// Get returns the environment variable name, or "" when it is unset.
inline std::string Get(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

}  // namespace tessera::platform::env
