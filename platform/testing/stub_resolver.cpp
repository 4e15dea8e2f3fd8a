/*
 * Builds the lookup settings around the temporary directory and the stub server, both constructed
 * first because the settings take their path and address.
 */
#include "platform/testing/stub_resolver.hpp"

#include <chrono>

namespace tolvane::fixtures {

StubResolver::StubResolver(boost::asio::io_context& io) : Dir("resolver"), Server(io) {
  Settings.ResolvConf = Dir.Path + "/resolv.conf";
  dns::testing::writeFile(Settings.ResolvConf, "nameserver 127.0.0.1\noptions ndots:1\n");
  Settings.Servers = Server.address();
  Settings.Timeout = std::chrono::milliseconds(500);
  Settings.Attempts = 1;
}

}  // namespace tolvane::fixtures
