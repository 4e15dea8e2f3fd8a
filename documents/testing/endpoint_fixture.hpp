// Test support for the document endpoints: a loopback DNS stub that knows an accepted domain
// ("provider.test") and a refused one ("elsewhere.test"), a resolv.conf naming it and a log socket,
// all wired into an Environment, and a runner that drives an endpoint to its end.
//
//   fixtures::EndpointFixture fixture;
//   fixture.run(configHandler(fixture.Env, w, request));  auto records = fixture.Log.receiveAll();
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "documents/environment.hpp"
#include "platform/dns/testing/stub_server.hpp"
#include "requestlog/testing/log_socket.hpp"

namespace tolvane::fixtures {

struct EndpointFixture {
  // Templates come from `templateDir` (ending in "/"), by default the temporary directory.
  explicit EndpointFixture(std::string templateDir = {});
  // Removes the directory.
  ~EndpointFixture();
  EndpointFixture(const EndpointFixture&) = delete;
  EndpointFixture& operator=(const EndpointFixture&) = delete;

  // Runs `task` on Io until it ends (ten seconds at most) and rethrows what it threw.
  void run(boost::asio::awaitable<void> task);

  std::string Dir;  // a temporary directory holding resolv.conf, free for the test's own files
  boost::asio::io_context Io;
  dns::testing::StubServer Stub{Io};
  LogSocket Log;
  const Environment Env;
};

}  // namespace tolvane::fixtures
