#include "service/routes.hpp"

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
};

}  // namespace

http::RouteTable routeTable(const Environment& env) {
  return {kRoutes, withOutcome<Environment, throw404>, &env};
}

Outcome throw404(const Environment&, http::ReplyWriter&, const http::Request&) {
  return notFound("Not Found", "Invalid request, someone probing?");
}

}  // namespace tolvane
