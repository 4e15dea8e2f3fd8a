// The one policy decision: may we answer for this address? Only when the domain's most preferred
// MX lies under one of the accepted suffixes (the built-in pair, or those start-up was given).
// What it accepted, it gives back with its domain; what it refused, with the reason, whose text
// is for the log alone: the caller answers every refusal alike.
//
//   ValidatedAddress accepted = co_await validateDomain(resolver, suffixes, std::move(address));
//   if (!accepted) refuse(refusalText(accepted.Refused));  // "Not a Quenmark MX", ...
//   use(accepted.Email, accepted.Domain);                  // "user@example.com", "example.com"
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <span>
#include <string>
#include <string_view>

#include "platform/dns/lookup.hpp"

namespace tolvane {

// Why an address was refused, in the order the checks run.
enum class Refusal {
  none,
  addressTooLong,    // over domaincheck::limits::kAddressBytes, not looked up
  invalidQueryLine,  // not exactly one "@"
  dnsLookupFailed,   // the domain has no usable MX answer
  notProviderMx,     // the most preferred exchanger lies under none of the suffixes
};

// The log text of a refusal: "Address too long", "Invalid query line", "DNS Lookup failed (MX)",
// "Not a Quenmark MX"; empty for none.
std::string_view refusalText(Refusal refusal);

struct ValidatedAddress {
  std::string Email;   // the accepted address as received (exactly one "@"); empty when refused
  std::string Domain;  // what follows its "@", as received
  Refusal Refused = Refusal::none;

  explicit operator bool() const { return Refused == Refusal::none; }
};

// Checks `address`: its MX lookup uses `resolver`, the exchanger must end with one of `suffixes`.
// The address is taken by value, so that the caller's text need not outlive the call; a caller
// done with its own string moves it in, and what is accepted keeps it without a copy.
boost::asio::awaitable<ValidatedAddress> validateDomain(const dns::ResolverSettings& resolver,
                                                        std::span<const std::string> suffixes,
                                                        std::string address);

// What one MX lookup of validateDomain came to, for the service's metrics.
enum class LookupResult { accepted, refused, failed };
// Told of every MX lookup validateDomain made, with its result and how long the lookup took. Set
// once at start-up, before serving (null: nobody is told); called on the serving thread.
using LookupObserver = void (*)(LookupResult, std::chrono::steady_clock::duration);
void observeLookups(LookupObserver observer);

// True when `exchange` ends, byte for byte, with one of `suffixes`.
bool endsWithAnySuffix(std::string_view exchange, std::span<const std::string> suffixes);

// Whether `suffix` can be an accepted suffix: a leading dot, then two or more labels of a host
// name (ASCII letters, digits, "-" and "_", at most 63 bytes each), each ending in a dot
// (".mx.example.net."), so that it matches only host names strictly below that domain.
bool isMxSuffix(std::string_view suffix);

}  // namespace tolvane
