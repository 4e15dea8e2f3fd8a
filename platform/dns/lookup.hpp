// Asynchronous MX lookups through the system's stub-resolver configuration, for coroutines on
// an io_context that one thread runs. Each thread keeps its own resolver channel; a slow name
// server holds only the lookups waiting on it. The channel keeps its sockets between lookups, and
// its time-out timer runs out after the last one: an io_context run until it has no more work
// returns up to one resolver time-out after the last lookup.
//
//   auto mx = co_await dns::lookupMx("example.com", settings);
//   if (mx) use(mx.Records.front().Exchange); else log(dns::describe(mx.Error));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns/dns_error.hpp"
#include "platform/dns/mx_reply.hpp"

namespace tolvane::dns {

struct MxLookup {
  std::vector<MxRecord> Records;  // lowest preference first; never empty on success
  DnsError Error = DnsError::none;

  explicit operator bool() const { return Error == DnsError::none; }
};

// Where the resolver configuration comes from; the defaults are the production ones.
struct ResolverSettings {
  std::string ResolvConf = "/etc/resolv.conf";
  // "host:port,..." replacing the file's name servers; empty keeps the file's.
  std::string Servers;
  // Replace the file's "options timeout:" and "attempts:" when set.
  std::optional<std::chrono::milliseconds> Timeout;
  std::optional<int> Attempts;
  // How often a lookup may look at the file for changes.
  std::chrono::milliseconds ConfigCheckInterval{3000};

  bool operator==(const ResolverSettings&) const = default;
};

// Lets go of the calling thread's resolver channel: its sockets' waits and its timer on the
// thread's io_context. For a thread that is done serving, before its io_context is destroyed;
// lookups still pending then never complete. Runs by itself when the thread ends.
void releaseThreadChannel();

// Looks up the MX records of `domain`, trying the search list as the configuration that
// `settings` points at says (a default ResolverSettings: the system's).
boost::asio::awaitable<MxLookup> lookupMx(std::string_view domain,
                                          const ResolverSettings& settings);

}  // namespace tolvane::dns
