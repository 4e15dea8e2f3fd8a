#include "service/routes.hpp"

#include "documents/autodiscover.hpp"
#include "documents/query_endpoints.hpp"
#include "requestlog/logger.hpp"

namespace tolvane {
namespace {

const http::Route kRoutes[] = {
    {"/email.mobileconfig", http::withContext<Environment, iOSHandler>},
    {"/config-v1.1.xml", http::withContext<Environment, configHandler>},
    {"/mail/config-v1.1.xml", http::withContext<Environment, configHandler>},
    {"/Autodiscover/Autodiscover.xml", http::withContext<Environment, autoDiscoverHandler>},
    {"/autodiscover/autodiscover.xml", http::withContext<Environment, autoDiscoverHandler>},
};

}  // namespace

http::RouteTable routeTable(const Environment& env) {
  return {kRoutes, http::withContext<Environment, throw404>, &env};
}

boost::asio::awaitable<void> throw404(const Environment& env, http::ReplyWriter& w,
                                      const http::Request& request) {
  http::sendError(w, 404, "Not Found");
  co_await logger(env.LogSockets, Severity::err, 404, "Invalid request, someone probing?", request);
}

}  // namespace tolvane
