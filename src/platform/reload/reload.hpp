#pragma once

#include <functional>

namespace tessera::platform::reload {

// OnReload adds fn to what a reload runs (SIGHUP: reopen log files for
// logrotate, reread certificate files). Hooks run in the order they were
// added, on the thread that calls Run, one reload at a time.
void OnReload(std::function<void()> fn);

// Run calls every hook; a hook that throws does not stop the others.
void Run();

}  // namespace tessera::platform::reload
