#include "documents/autodiscover.hpp"

#include <array>
#include <optional>

#include "documents/config.hpp"
#include "documents/render.hpp"
#include "domaincheck/validate_domain.hpp"
#include "requestlog/logger.hpp"

namespace tolvane {
namespace {

const std::array<xml::Path, 2> kPaths = {
    xml::Path{"Request", "AcceptableResponseSchema"},
    xml::Path{"Request", "EMailAddress"},
};

}  // namespace

AutoDiscoverDecoded decodeAutoDiscover(std::string_view body) {
  xml::Decoded decoded = xml::decode(body, "Autodiscover", kPaths);
  if (!decoded.Error.empty()) return {{}, std::move(decoded.Error)};
  return {{std::move(decoded.Root), std::move(decoded.Texts[0]), std::move(decoded.Texts[1])}, {}};
}

std::string printAutoDiscover(const autoDiscover& record) {
  std::string text = "{{";
  text.append(record.XMLName.Space);
  text.push_back(' ');
  text.append(record.XMLName.Local);
  text.append("} ");
  text.append(record.Schema);
  text.push_back(' ');
  text.append(record.EMail);
  text.push_back('}');
  return text;
}

boost::asio::awaitable<void> autoDiscoverHandler(http::ReplyWriter& w,
                                                 const http::Request& request) {
  // A named object, not a temporary: g++ 12 destroys temporaries in a co_await operand twice.
  const EndpointSeams production;
  co_await autoDiscoverHandler(w, request, production);
}

boost::asio::awaitable<void> autoDiscoverHandler(http::ReplyWriter& w, const http::Request& request,
                                                 const EndpointSeams& seams) {
  if (request.method != "POST") {
    http::sendError(w, 404, "404 page not found");
    logger(Severity::err, 404, "GET instead of POST!", request, seams.LogSockets);
    co_return;
  }

  // A request with no connection behind it has no body to read. Not written as "?:": g++ 12
  // miscompiles a co_await inside a conditional expression.
  http::BodyRead body;
  if (request.readBody) body = co_await request.readBody(kAutoDiscoverBodyLimit);
  if (!body.error.empty()) {
    // The error reply adds a line feed of its own, so the body ends in two.
    std::string message = body.error + "\n";
    http::sendError(w, 503, message);
    logger(Severity::err, 503, message, request, seams.LogSockets);
    co_return;
  }
  logger(Severity::err, 100, body.data, request, seams.LogSockets);

  AutoDiscoverDecoded decoded = decodeAutoDiscover(body.data);
  if (!decoded.Error.empty()) {
    std::string message = decoded.Error + "\n";
    http::sendError(w, 503, message);
    logger(Severity::err, 503, message, request, seams.LogSockets);
    co_return;
  }
  logger(Severity::err, 100, printAutoDiscover(decoded.Record) + "\n", request, seams.LogSockets);

  if (decoded.Record.EMail.empty()) {
    http::sendError(w, 404, "404 page not found");
    logger(Severity::err, 404, "No email address in POST", request, seams.LogSockets);
    co_return;
  }

  // No percent-decoding: the address is used as the XML carried it.
  std::optional<Config> config =
      co_await validateDomain(w, request, decoded.Record.EMail, seams.Resolver, seams.LogSockets);
  if (!config) co_return;
  co_await renderTemplate(w, request, "autodiscover.xml.template", *config, seams.LogSockets);
}

}  // namespace tolvane
