#include "service/routes.hpp"

#include "documents/autodiscover.hpp"
#include "documents/query_endpoints.hpp"
#include "requestlog/logger.hpp"

namespace tolvane {
namespace {

const http::Route kRoutes[] = {
    {"/email.mobileconfig", iOSHandler},
    {"/config-v1.1.xml", configHandler},
    {"/mail/config-v1.1.xml", configHandler},
    {"/Autodiscover/Autodiscover.xml", autoDiscoverHandler},
    {"/autodiscover/autodiscover.xml", autoDiscoverHandler},
};

}  // namespace

std::span<const http::Route> routes() {
  return kRoutes;
}

http::RouteTable routeTable() {
  return {kRoutes, throw404};
}

boost::asio::awaitable<void> throw404(http::ReplyWriter& w, const http::Request& request) {
  return throw404(w, request, kSyslogPaths);
}

boost::asio::awaitable<void> throw404(http::ReplyWriter& w, const http::Request& request,
                                      std::span<const std::string_view> logSocketPaths) {
  http::sendError(w, 404, "Not Found");
  co_await logger(Severity::err, 404, "Invalid request, someone probing?", request, logSocketPaths);
}

}  // namespace tolvane
