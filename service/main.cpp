// The tolvane executable: start-up and serving live in the service library.
#include <iostream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/diagnostic.hpp"
#include "platform/notify/notify.hpp"
#include "service/startup.hpp"

namespace {

// A notice the manager did not get is said on standard error: under Type=notify a lost READY=1
// otherwise shows only as a start that times out.
void notifyOrSay(std::string_view state) {
  const std::string error = tolvane::notify::notifyManager(state);
  if (!error.empty()) tolvane::base::diagnostic(error);
}

// Under a Type=notify unit the start counts as done only now, so a port that is taken fails
// `systemctl start`. Without NOTIFY_SOCKET (run by hand, tests) this does nothing.
void notifyReady() {
  notifyOrSay("READY=1");
}

// A stop the manager did not ask for (a signal from elsewhere) is reported as one.
void notifyStopping() {
  notifyOrSay("STOPPING=1");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv, argv + argc);
  return tolvane::runService(args, std::cerr, 8080, notifyReady, notifyStopping);
}
