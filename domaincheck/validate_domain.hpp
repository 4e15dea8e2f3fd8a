// The one policy decision: may we answer for this address? Only when the domain's most preferred
// MX lies under one of the accepted suffixes (the built-in pair, or those start-up was given).
// What it accepted, it gives back.
//
//   auto accepted =
//       co_await validateDomain(resolver, suffixes, logSockets, w, request, "user@example.com");
//   if (!accepted) co_return;  // the 404 and the log line are already written
#pragma once

#include <boost/asio/awaitable.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/dns/lookup.hpp"
#include "platform/http/reply_writer.hpp"
#include "platform/http/request.hpp"

namespace tolvane {

// The accepted address, as received (exactly one "@"); nullopt once the refusal is written. The
// MX lookup uses `resolver`, the exchanger must end with one of `suffixes`; refusals are logged to
// `logSockets`.
boost::asio::awaitable<std::optional<std::string>> validateDomain(
    const dns::ResolverSettings& resolver, std::span<const std::string> suffixes,
    std::span<const std::string_view> logSockets, http::ReplyWriter& w,
    const http::Request& request, std::string_view address);

// True when `exchange` ends, byte for byte, with one of `suffixes`.
bool endsWithAnySuffix(std::string_view exchange, std::span<const std::string> suffixes);

// Whether `suffix` can be an accepted suffix: a leading dot, then a domain's labels, each ending
// in a dot (".mx.example.net."), so that it matches only host names strictly below that domain.
bool isMxSuffix(std::string_view suffix);

}  // namespace tolvane
