#include "domaincheck/validate_domain.hpp"

#include <algorithm>

#include "domaincheck/limits.hpp"
#include "domaincheck/suffixes.hpp"
#include "requestlog/logger.hpp"

namespace tolvane {

namespace {

// The client learns nothing of the reason; only the log line tells the refusals apart.
boost::asio::awaitable<void> refuse(std::span<const std::string_view> logSockets,
                                    http::ReplyWriter& w, const http::Request& request,
                                    std::string_view message) {
  http::sendError(w, 404, "404 page not found");
  co_await logger(logSockets, Severity::err, 404, message, request);
}

}  // namespace

bool endsWithAnySuffix(std::string_view exchange, std::span<const std::string_view> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](std::string_view suffix) { return exchange.ends_with(suffix); });
}

boost::asio::awaitable<std::optional<std::string>> validateDomain(
    const dns::ResolverSettings& resolver, std::span<const std::string_view> logSockets,
    http::ReplyWriter& w, const http::Request& request, std::string_view address) {
  // Copied before the first suspension: the caller's text need not outlive the lookup.
  if (address.size() > limits::kAddressBytes) {
    co_await refuse(logSockets, w, request, "Address too long");
    co_return std::nullopt;
  }
  const std::string email(address);
  if (std::count(email.begin(), email.end(), '@') != 1) {
    co_await refuse(logSockets, w, request, "Invalid query line");
    co_return std::nullopt;
  }
  const std::string domain = email.substr(email.find('@') + 1);

  const auto mx = co_await dns::lookupMx(domain, resolver);
  if (!mx) {
    co_await refuse(logSockets, w, request, "DNS Lookup failed (MX)");
    co_return std::nullopt;
  }
  // Only the most preferred exchanger decides; backups play no part.
  if (!endsWithAnySuffix(mx.Records.front().Exchange, kAcceptedMxSuffixes)) {
    co_await refuse(logSockets, w, request, "Not a Quenmark MX");
    co_return std::nullopt;
  }
  co_return email;
}

}  // namespace tolvane
