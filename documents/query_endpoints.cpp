#include "documents/query_endpoints.hpp"

#include <algorithm>

#include "documents/config.hpp"
#include "documents/render.hpp"
#include "domaincheck/validate_domain.hpp"
#include "platform/base/ascii.hpp"
#include "platform/dns/host_name.hpp"
#include "platform/url/percent.hpp"
#include "platform/url/query.hpp"
#include "requestlog/outcome.hpp"

namespace tolvane {
namespace {

// Where a request without an address may find its domain (with -domain_lookups only).
enum class HostRule {
  none,        // nowhere: no address, no document
  autoconfig,  // a Host "autoconfig.<domain>", the label the client put in front of the domain
  whole,       // the Host itself, the domain the client asked directly
};

// The domain `host` names under `rule`, its port removed; nullopt when it names none that way.
std::optional<std::string_view> hostDomain(std::string_view host, HostRule rule) {
  // Only ":<digits>" is a port; anything else stays and fails the host-name check.
  const std::size_t colon = host.rfind(':');
  if (colon != std::string_view::npos &&
      std::all_of(host.begin() + static_cast<std::ptrdiff_t>(colon) + 1, host.end(),
                  base::isDigit)) {
    host = host.substr(0, colon);
  }
  if (rule == HostRule::whole) return host.empty() ? std::nullopt : std::optional(host);
  constexpr std::string_view kLabel = "autoconfig.";
  if (rule == HostRule::none || host.size() < kLabel.size() ||
      !base::equalsIgnoreCase(host.substr(0, kLabel.size()), kLabel)) {
    return std::nullopt;
  }
  return host.substr(kLabel.size());
}

// The shared road of the endpoints; `contentType` is set on a successful document when not empty.
boost::asio::awaitable<Outcome> serveFromQuery(const Environment& env, http::ReplyWriter& w,
                                               const http::Request& request,
                                               std::string_view parameter,
                                               std::string_view fileName,
                                               std::string_view contentType, bool sign = false,
                                               HostRule hostRule = HostRule::none) {
  std::optional<std::string> address = queryAddress(request.RawQuery, parameter);
  if (!address) co_return notFound(kRefusalReply, "Unescape Query Failed");
  // Some clients never send the address: the domain comes from the name they asked, and goes
  // through the same check as an address's domain ("@" and the domain is such an address).
  bool addressLess = false;
  if (address->empty() && env.DomainLookups) {
    if (std::optional<std::string_view> domain = hostDomain(request.Host, hostRule)) {
      if (!dns::isValidHostName(*domain)) {
        co_return notFound(kRefusalReply, refusalText(Refusal::dnsLookupFailed));
      }
      address->reserve(domain->size() + 1);
      address->push_back('@');
      address->append(*domain);
      addressLess = true;
    }
  }
  // Moved in, the address needs no copy; the check named, not a temporary: g++ 12 destroys
  // temporaries in a co_await operand twice.
  auto check = validateDomain(env.Resolver, env.MxSuffixes, std::move(*address));
  ValidatedAddress accepted = co_await std::move(check);
  if (!accepted) co_return notFound(kRefusalReply, refusalText(accepted.Refused));
  // Error replies set their own Content-Type over this one.
  if (!contentType.empty()) w.setHeader("Content-Type", contentType);
  const Config config =
      addressLess ? configForDomain(std::move(accepted)) : configFor(std::move(accepted));
  if (sign && env.Signing != nullptr) {
    co_return co_await renderSigned(env, *env.Signing, w, request, fileName, config);
  }
  Rendering rendering = renderTemplate(env, w, fileName, config);
  if (rendering.Rest.valid()) co_return co_await std::move(rendering.Rest);
  co_return std::move(rendering.Done);
}

}  // namespace

std::optional<std::string> queryAddress(std::string_view rawQuery, std::string_view parameter) {
  std::string address = url::queryValue(rawQuery, parameter);
  // Clients encode the address once and the query is decoded once already; the second decoding
  // is what lets a doubly encoded "@" (%2540) through. It reads escapes only: a "+" here came from
  // the client's own %2B (a bare "+" is a space already), and read as a space it would log a
  // sub-address in as another user.
  if (!url::percentDecodeInPlace(address, url::Plus::kept)) return std::nullopt;
  return address;
}

// The two handlers hand on serveFromQuery's coroutine rather than awaiting it in one of their own:
// one coroutine frame less per request. Its arguments are the caller's objects and literals.
boost::asio::awaitable<Outcome> configHandler(const Environment& env, http::ReplyWriter& w,
                                              const http::Request& request) {
  return serveFromQuery(env, w, request, "emailaddress", "config-v1.1.xml.template", "", false,
                        HostRule::autoconfig);
}

boost::asio::awaitable<Outcome> wellKnownConfigHandler(const Environment& env, http::ReplyWriter& w,
                                                       const http::Request& request) {
  return serveFromQuery(env, w, request, "emailaddress", "config-v1.1.xml.template", "", false,
                        HostRule::whole);
}

boost::asio::awaitable<Outcome> iOSHandler(const Environment& env, http::ReplyWriter& w,
                                           const http::Request& request) {
  // iOS offers to install a profile only when it arrives under this type; sniffing would call
  // it text/xml. Signed or not, the type is the same.
  return serveFromQuery(env, w, request, "email", "mobileconfig.xml.template",
                        "application/x-apple-aspen-config", true);
}

}  // namespace tolvane
