#include "documents/testing/endpoint_fixture.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "domaincheck/suffixes.hpp"

namespace tolvane::fixtures {
namespace {

std::string makeTempDir() {
  char pattern[] = "/tmp/tolvane-endpoint-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp " + std::string(pattern));
  return pattern;
}

// Asks only the stub, quickly, with the search rules of the resolv.conf in `dir`.
dns::ResolverSettings stubResolver(const std::string& dir, const dns::testing::StubServer& stub) {
  dns::ResolverSettings settings;
  settings.ResolvConf = dir + "/resolv.conf";
  settings.Servers = stub.address();
  settings.Timeout = std::chrono::milliseconds(500);
  settings.Attempts = 1;
  return settings;
}

}  // namespace

EndpointFixture::EndpointFixture(std::string templateDir)
    : Dir(makeTempDir()),
      Env{.TemplateDir = templateDir.empty() ? Dir + "/" : std::move(templateDir),
          .LogSockets = Log.paths(),
          .Resolver = stubResolver(Dir, Stub)} {
  std::ofstream(Dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions ndots:1\n";
  Stub.Table["provider.test"] = {
      dns::testing::StubKind::records, {{10, "mx1" + std::string(kAcceptedMxSuffixes[0])}}, {}};
  Stub.Table["elsewhere.test"] = {dns::testing::StubKind::records, {{10, "mx.other.test."}}, {}};
}

EndpointFixture::~EndpointFixture() {
  std::filesystem::remove_all(Dir);
}

void EndpointFixture::run(boost::asio::awaitable<void> task) {
  std::exception_ptr failure;
  boost::asio::co_spawn(Io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    Io.stop();
  });
  Io.restart();
  Io.run_for(std::chrono::seconds(10));
  if (failure) std::rethrow_exception(failure);
}

}  // namespace tolvane::fixtures
