#pragma once

#include <string_view>

namespace tessera::platform::systemd {

// Tells the service manager that start-up is done and the server listens
// (READY=1), with a status line for `systemctl status`. Does nothing when not
// started by systemd (no NOTIFY_SOCKET).
void NotifyReady(std::string_view status);

// Tells the service manager that the server is stopping (STOPPING=1), so a
// drain that takes a while is not mistaken for a hang.
void NotifyStopping();

}  // namespace tessera::platform::systemd
