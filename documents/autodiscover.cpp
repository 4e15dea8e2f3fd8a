#include "documents/autodiscover.hpp"

#include <array>
#include <optional>

#include "documents/config.hpp"
#include "documents/limits.hpp"
#include "documents/render.hpp"
#include "domaincheck/validate_domain.hpp"
#include "requestlog/logger.hpp"
#include "requestlog/outcome.hpp"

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
  std::string text;
  // The caller adds a line feed: room for it too, so the line takes one allocation.
  text.reserve(record.XMLName.Space.size() + record.XMLName.Local.size() + record.Schema.size() +
               record.EMail.size() + 8);
  text.append("{{");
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

boost::asio::awaitable<Outcome> autoDiscoverHandler(const Environment& env, http::ReplyWriter& w,
                                                    const http::Request& request) {
  if (request.Method != "POST") co_return notFound(kRefusalReply, "GET instead of POST!");

  // A request with no connection behind it has no body to read. Not written as "?:": g++ 12
  // miscompiles a co_await inside a conditional expression.
  http::BodyRead body;
  if (request.ReadBody) body = co_await request.ReadBody(documents::limits::kAutoDiscoverBodyBytes);
  // The error reply adds a line feed of its own to the text's, so the body ends in two.
  if (!body.Error.empty()) co_return unavailable(std::move(body.Error));
  co_await logger(env.LogSockets, Severity::err, 100, body.Data, request);

  AutoDiscoverDecoded decoded = decodeAutoDiscover(body.Data);
  if (!decoded.Error.empty()) co_return unavailable(std::move(decoded.Error));
  // Named, not a temporary: g++ 12 destroys temporaries in a co_await operand twice.
  std::string decodedLine = printAutoDiscover(decoded.Record);
  decodedLine.push_back('\n');
  co_await logger(env.LogSockets, Severity::err, 100, decodedLine, request);

  if (decoded.Record.EMail.empty()) co_return notFound(kRefusalReply, "No email address in POST");

  // No percent-decoding: the address is used as the XML carried it. Moved in, as in
  // serveFromQuery, and the check named for g++ 12.
  auto check = validateDomain(env.Resolver, env.MxSuffixes, std::move(decoded.Record.EMail));
  ValidatedAddress accepted = co_await std::move(check);
  if (!accepted) co_return notFound(kRefusalReply, refusalText(accepted.Refused));
  const Config config = configFor(std::move(accepted));
  Rendering rendering = renderTemplate(env, w, "autodiscover.xml.template", config);
  if (rendering.Rest.valid()) co_return co_await std::move(rendering.Rest);
  co_return std::move(rendering.Done);
}

}  // namespace tolvane
