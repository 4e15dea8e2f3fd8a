// A loopback name server that answers MX queries from its table, and the resolver settings that
// ask only it, quickly (500 ms, one attempt), with a resolv.conf of their own ("options ndots:1"),
// in a temporary directory that goes with it.
//
//   boost::asio::io_context io;
//   fixtures::StubResolver dns(io);
//   dns.Server.Table["provider.test"] = {dns::testing::StubKind::records, {{10, "mx1.x.test."}}};
//   co_await dns::lookupMx("provider.test", dns.Settings);
#pragma once

#include <boost/asio/io_context.hpp>
#include <string>

#include "platform/base/testing/temp_dir.hpp"
#include "platform/dns/lookup.hpp"
#include "platform/dns/testing/stub_server.hpp"

namespace tolvane::fixtures {

struct StubResolver {
  // The server answers on `io`, which lookups through Settings must run on too.
  explicit StubResolver(boost::asio::io_context& io);

  TempDir Dir;  // holds resolv.conf
  dns::testing::StubServer Server;
  dns::ResolverSettings Settings;
};

}  // namespace tolvane::fixtures
