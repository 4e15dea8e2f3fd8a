#include "platform/testing/stub_resolver.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace tolvane::fixtures {
namespace {

std::string makeTempDir() {
  char pattern[] = "/tmp/tolvane-resolver-XXXXXX";
  if (::mkdtemp(pattern) == nullptr)
    throw std::runtime_error("mkdtemp /tmp/tolvane-resolver-XXXXXX");
  return pattern;
}

}  // namespace

StubResolver::StubResolver(boost::asio::io_context& io) : Dir(makeTempDir()), Server(io) {
  Settings.ResolvConf = Dir + "/resolv.conf";
  dns::testing::writeFile(Settings.ResolvConf, "nameserver 127.0.0.1\noptions ndots:1\n");
  Settings.Servers = Server.address();
  Settings.Timeout = std::chrono::milliseconds(500);
  Settings.Attempts = 1;
}

StubResolver::~StubResolver() {
  std::error_code ignored;
  std::filesystem::remove_all(Dir, ignored);
}

}  // namespace tolvane::fixtures
