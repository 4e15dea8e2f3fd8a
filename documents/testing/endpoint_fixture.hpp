// Test support for the document endpoints: a loopback name server that knows an accepted domain
// ("provider.test") and a refused one ("elsewhere.test"), a temporary template directory and a
// log socket, all wired into an Environment, on an io_context the endpoint runs on.
//
//   fixtures::EndpointFixture fixture;
//   fixtures::runToEnd(fixture.Io, withOutcome<Environment, configHandler>(&fixture.Env, w, request));
//   auto records = fixture.Log.receiveAll();
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>

#include "documents/environment.hpp"
#include "platform/base/testing/temp_dir.hpp"
#include "platform/testing/stub_resolver.hpp"
#include "requestlog/testing/log_socket.hpp"

namespace tolvane::fixtures {

struct EndpointFixture {
  // Templates come from `templateDir` (ending in "/"), by default the temporary directory.
  explicit EndpointFixture(std::string templateDir = {}, bool domainLookups = false);

  TempDir Scratch{"endpoint"};
  const std::string Dir = Scratch.Path;  // a temporary directory, free for the test's own files
  boost::asio::io_context Io;
  StubResolver Dns{Io};
  LogSocket Log;
  const Environment Env;
};

}  // namespace tolvane::fixtures
