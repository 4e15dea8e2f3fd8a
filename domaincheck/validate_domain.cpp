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

bool endsWithAnySuffix(std::string_view exchange, std::span<const std::string> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](const std::string& suffix) { return exchange.ends_with(suffix); });
}

bool isMxSuffix(std::string_view suffix) {
  // "." alone would accept every exchanger; an empty label ("..") matches none.
  return suffix.size() >= 3 && suffix.starts_with('.') && suffix.ends_with('.') &&
         suffix.find("..") == std::string_view::npos;
}

boost::asio::awaitable<std::optional<std::string>> validateDomain(
    const dns::ResolverSettings& resolver, std::span<const std::string> suffixes,
    std::span<const std::string_view> logSockets, http::ReplyWriter& w,
    const http::Request& request, std::string_view address) {
  if (address.size() > limits::kAddressBytes) {
    co_await refuse(logSockets, w, request, "Address too long");
    co_return std::nullopt;
  }
  // Copied before the first suspension: the caller's text need not outlive the lookup.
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
  if (!endsWithAnySuffix(mx.Records.front().Exchange, suffixes)) {
    co_await refuse(logSockets, w, request, "Not a Quenmark MX");
    co_return std::nullopt;
  }
  co_return email;
}

}  // namespace tolvane
