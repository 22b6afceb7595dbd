// Tells the service manager (systemd) how the service is doing, by its
// notification protocol: one datagram of "KEY=value" lines to the socket that
// $NOTIFY_SOCKET names (a path, or an abstract socket written with a leading
// "@"). Without $NOTIFY_SOCKET nothing is sent, so the program behaves alike
// under any other supervisor or none.
#pragma once

#include <string_view>

namespace wc::platform {

// Sends one notification, such as "READY=1\nSTATUS=2 tunnels listening" or
// "MAINPID=1234". A manager that is gone or a message it refuses changes
// nothing: the service runs on either way. Safe from any thread.
void notifyServiceManager(std::string_view state);

}  // namespace wc::platform
