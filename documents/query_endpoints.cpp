#include "documents/query_endpoints.hpp"

#include "documents/render.hpp"
#include "domaincheck/validate_domain.hpp"
#include "platform/url/query.hpp"

namespace tolvane {
namespace {

// The shared road of both endpoints; `contentType` is set on a successful document when not empty.
boost::asio::awaitable<void> serveFromQuery(http::ReplyWriter& w, const http::Request& request,
                                            std::string_view parameter, std::string_view fileName,
                                            std::string_view contentType,
                                            const EndpointSeams& seams) {
  std::optional<std::string> address = queryAddress(request.rawQuery, parameter);
  if (!address) {
    http::sendError(w, 404, "404 page not found");
    logger(Severity::err, 404, "Unescape Query Failed", request, seams.LogSockets);
    co_return;
  }
  std::optional<Config> config =
      co_await validateDomain(w, request, *address, seams.Resolver, seams.LogSockets);
  if (!config) co_return;
  // Error replies set their own Content-Type over this one.
  if (!contentType.empty()) w.setHeader("Content-Type", contentType);
  co_await renderTemplate(w, request, fileName, *config, seams.LogSockets);
}

}  // namespace

std::optional<std::string> queryAddress(std::string_view rawQuery, std::string_view parameter) {
  auto pairs = url::parseQuery(rawQuery);
  // Clients encode the address once and the query is decoded once already; the second decoding
  // is what lets a doubly encoded "@" (%2540) through.
  return url::unescape(url::firstValue(pairs, parameter));
}

boost::asio::awaitable<void> configHandler(http::ReplyWriter& w, const http::Request& request) {
  // A named object, not a temporary: g++ 12 destroys temporaries in a co_await operand twice.
  const EndpointSeams production;
  co_await configHandler(w, request, production);
}

boost::asio::awaitable<void> configHandler(http::ReplyWriter& w, const http::Request& request,
                                           const EndpointSeams& seams) {
  co_await serveFromQuery(w, request, "emailaddress", "config-v1.1.xml.template", "", seams);
}

boost::asio::awaitable<void> iOSHandler(http::ReplyWriter& w, const http::Request& request) {
  const EndpointSeams production;
  co_await iOSHandler(w, request, production);
}

boost::asio::awaitable<void> iOSHandler(http::ReplyWriter& w, const http::Request& request,
                                        const EndpointSeams& seams) {
  // iOS offers to install a profile only when it arrives under this type; sniffing would call
  // it text/xml.
  co_await serveFromQuery(w, request, "email", "mobileconfig.xml.template",
                          "application/x-apple-aspen-config", seams);
}

}  // namespace tolvane
