// Test support for the document endpoints: a loopback DNS stub that knows an accepted domain
// ("provider.test") and a refused one ("elsewhere.test"), a resolv.conf naming it and a log socket,
// all wired into EndpointSeams, and a runner that drives an endpoint to its end.
//
//   fixtures::EndpointFixture env;
//   env.run(configHandler(w, request, env.Seams));  auto records = env.Log.receiveAll();
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <string>

#include "documents/query_endpoints.hpp"
#include "platform/dns/testing/stub_server.hpp"
#include "requestlog/testing/log_socket.hpp"

namespace tolvane::fixtures {

struct EndpointFixture {
  EndpointFixture();
  // Removes the directory and points the template directory back at its default.
  ~EndpointFixture();
  EndpointFixture(const EndpointFixture&) = delete;
  EndpointFixture& operator=(const EndpointFixture&) = delete;

  // Runs `task` on Io until it ends (ten seconds at most) and rethrows what it threw.
  void run(boost::asio::awaitable<void> task);

  std::string Dir;  // a temporary directory holding resolv.conf, free for the test's own files
  boost::asio::io_context Io;
  dns::testing::StubServer Stub{Io};
  LogSocket Log;
  EndpointSeams Seams;
};

}  // namespace tolvane::fixtures
