// The tolvane executable: start-up and serving live in the service library.
#include <systemd/sd-daemon.h>

#include <iostream>
#include <string_view>
#include <vector>

#include "service/startup.hpp"

namespace {

// Under a Type=notify unit the start counts as done only now, so a port that is taken fails
// `systemctl start`. Without NOTIFY_SOCKET (run by hand, tests) this does nothing.
void notifyReady() {
  ::sd_notify(0, "READY=1");
}

// A stop the manager did not ask for (a signal from elsewhere) is reported as one.
void notifyStopping() {
  ::sd_notify(0, "STOPPING=1");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  return tolvane::runService(args, std::cerr, 8080, notifyReady, notifyStopping);
}
