// Start-up and stop notices to the service manager: one datagram of "KEY=VALUE" lines to the
// AF_UNIX socket named in $NOTIFY_SOCKET, a path ("/run/systemd/notify") or, with a leading "@", a
// name in the abstract namespace. Without $NOTIFY_SOCKET (run by hand, in tests) nothing is sent.
//
//   std::string error = notify::notifyManager("READY=1");
//   // "" once sent or when no manager listens; else e.g.
//   // "notify @/org/x/notify: connection refused"
#pragma once

#include <string>
#include <string_view>

namespace tolvane::notify {

// Sends `state` to the socket `socketName` (the form $NOTIFY_SOCKET takes). Never waits: a
// manager whose queue is full gets no notice and the error says so. Returns "" once sent, else
// "notify " + socketName + ": " + the reason.
std::string sendNotification(std::string_view socketName, std::string_view state);

// sendNotification to $NOTIFY_SOCKET; "" at once when it is unset or empty.
std::string notifyManager(std::string_view state);

}  // namespace tolvane::notify
