#include "platform/systemd/notify.hpp"

#include <systemd/sd-daemon.h>

namespace tessera::platform::systemd {

// Failures are ignored: a service manager that cannot be told has nothing to
// act on, and serving must not depend on it.
void NotifyReady() { (void)sd_notify(0, "READY=1"); }

void NotifyStopping() { (void)sd_notify(0, "STOPPING=1"); }

}  // namespace tessera::platform::systemd
