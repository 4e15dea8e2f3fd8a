/*
 * Binds the client port's paths to their handlers through withOutcome and hands them out as a span
 * over one static array, with the fallback and the environment's address.
 */
#include "service/routes.hpp"

#include <span>

#include "documents/autodiscover.hpp"
#include "documents/query_endpoints.hpp"

namespace tolvane {
namespace {

const http::Route kRoutes[] = {
    {"/email.mobileconfig", withOutcome<Environment, iOSHandler>},
    {"/config-v1.1.xml", withOutcome<Environment, configHandler>},
    {"/mail/config-v1.1.xml", withOutcome<Environment, configHandler>},
    {"/Autodiscover/Autodiscover.xml", withOutcome<Environment, autoDiscoverHandler>},
    {"/autodiscover/autodiscover.xml", withOutcome<Environment, autoDiscoverHandler>},
    // Last, so that without -domain_lookups the table ends before it.
    {"/.well-known/autoconfig/mail/config-v1.1.xml",
     withOutcome<Environment, wellKnownConfigHandler>},
};

}  // namespace

http::RouteTable routeTable(const Environment& env) {
  const std::span<const http::Route> routes(kRoutes);
  // Without the flag 6 routes become 5 and the well-known path falls to throw404. A route added
  // after it would be the one dropped instead.
  return {env.DomainLookups ? routes : routes.first(routes.size() - 1),
          withOutcome<Environment, throw404>, &env};
}

// Leaves the writer alone: the returned outcome is what withOutcome turns into the reply and the
// log line.
Outcome throw404(const Environment&, http::ReplyWriter&, const http::Request&) {
  return notFound("Not Found", "Invalid request, someone probing?");
}

}  // namespace tolvane
