#include "platform/systemd/notify.hpp"

#include <systemd/sd-daemon.h>

#include <string>

namespace tessera::platform::systemd {

// Failures are ignored: a service manager that cannot be told has nothing to
// act on, and serving must not depend on it.
void NotifyReady(std::string_view status) {
  const std::string message = "READY=1\nSTATUS=" + std::string(status);
  (void)sd_notify(0, message.c_str());
}

void NotifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace tessera::platform::systemd
