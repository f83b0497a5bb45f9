/*
 * Keeps a process-wide list of callbacks and runs them on demand.
 */
#include "platform/reload/reload.hpp"

#include <mutex>
#include <vector>

namespace tessera::platform::reload {

namespace {

std::mutex mu;
std::vector<std::function<void()>>& hooks() {
  static std::vector<std::function<void()>> list;
  return list;
}

}  // namespace

void OnReload(std::function<void()> fn) {
  std::lock_guard lock(mu);
  hooks().push_back(std::move(fn));
}

void Run() {
  // Held while the hooks run, so a hook must not call OnReload or Run.
  std::lock_guard lock(mu);
  for (const auto& fn : hooks()) {
    try {
      fn();
    } catch (...) {
    }
  }
}

}  // namespace tessera::platform::reload
