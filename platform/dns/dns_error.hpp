// Why a DNS lookup failed, as a value the lookup hands back, and its text for the log.
//
//   if (error != DnsError::none) log(dns::describe(error));  // e.g. "name not found"
#pragma once

#include <string_view>

namespace tolvane::dns {

enum class DnsError {
  none,
  badName,         // not a valid host name; nothing was sent
  notFound,        // the name does not exist
  noRecords,       // the name exists but has no MX record
  serverFailure,   // SERVFAIL, or another failure code from the server
  refused,         // REFUSED
  timedOut,        // no server answered within timeout x attempts x servers
  unreachable,     // every server refused the connection
  malformedReply,  // the reply could not be read
  resolverFailure  // the resolver could not be set up or failed locally
};

// A short lower-case text for an error, e.g. "name not found".
std::string_view describe(DnsError error);

}  // namespace tolvane::dns
