/*
 * Maps each lookup error to a fixed text; the views refer to string literals, so callers may keep
 * them.
 */
#include "platform/dns/dns_error.hpp"

namespace tolvane::dns {

std::string_view describe(DnsError error) {
  switch (error) {
    case DnsError::none:
      return "no error";
    case DnsError::badName:
      return "invalid host name";
    case DnsError::notFound:
      return "name not found";
    case DnsError::noRecords:
      return "no mx records";
    case DnsError::serverFailure:
      return "server failure";
    case DnsError::refused:
      return "query refused";
    case DnsError::timedOut:
      return "timed out";
    case DnsError::unreachable:
      return "connection refused";
    case DnsError::malformedReply:
      return "malformed reply";
    case DnsError::resolverFailure:
      return "resolver failure";
  }
  // Reached only by a value outside the enumerators; without a default above, compilers can warn
  // of a missing case.
  return "resolver failure";
}

}  // namespace tolvane::dns
