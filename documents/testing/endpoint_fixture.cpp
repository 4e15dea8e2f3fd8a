#include "documents/testing/endpoint_fixture.hpp"

#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "documents/template_dir.hpp"
#include "domaincheck/suffixes.hpp"

namespace tolvane::fixtures {

EndpointFixture::EndpointFixture() {
  char pattern[] = "/tmp/tolvane-endpoint-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp " + std::string(pattern));
  Dir = pattern;

  std::ofstream(Dir + "/resolv.conf") << "nameserver 127.0.0.1\noptions ndots:1\n";
  Seams.Resolver.ResolvConf = Dir + "/resolv.conf";
  Seams.Resolver.Servers = Stub.address();
  Seams.Resolver.Timeout = std::chrono::milliseconds(500);
  Seams.Resolver.Attempts = 1;
  Stub.Table["provider.test"] = {
      dns::testing::StubKind::records, {{10, "mx1" + std::string(kAcceptedMxSuffixes[0])}}, {}};
  Stub.Table["elsewhere.test"] = {dns::testing::StubKind::records, {{10, "mx.other.test."}}, {}};
  Seams.LogSockets = Log.paths();
}

EndpointFixture::~EndpointFixture() {
  std::filesystem::remove_all(Dir);
  setTemplateDir(std::string(kDefaultTemplateDir));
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
