/*
 * Decides whether an address may be answered. validateDomain runs its checks from cheap to costly:
 * length, then form, then one awaited MX lookup, whose first record endsWithAnySuffix compares
 * with the accepted suffixes. A refusal hands back empty strings with its reason, never part of
 * the address. isMxSuffix is not called on this path, so validateDomain compares with whatever
 * suffixes it is given.
 */
#include "domaincheck/validate_domain.hpp"

#include <algorithm>
#include <atomic>

#include "domaincheck/limits.hpp"

namespace tolvane {
namespace {

// Atomic, so that setting it cannot race with a coroutine reading it; relaxed order suffices,
// since the pointer publishes no other data.
std::atomic<LookupObserver> lookupObserver{nullptr};

}  // namespace

void observeLookups(LookupObserver observer) {
  lookupObserver.store(observer, std::memory_order_relaxed);
}

std::string_view refusalText(Refusal refusal) {
  switch (refusal) {
    case Refusal::none:
      return {};
    case Refusal::addressTooLong:
      return "Address too long";
    case Refusal::invalidQueryLine:
      return "Invalid query line";
    case Refusal::dnsLookupFailed:
      return "DNS Lookup failed (MX)";
    case Refusal::notProviderMx:
      return "Not a Quenmark MX";
  }
  return {};
}

bool endsWithAnySuffix(std::string_view exchange, std::span<const std::string> suffixes) {
  return std::any_of(suffixes.begin(), suffixes.end(),
                     [&](const std::string& suffix) { return exchange.ends_with(suffix); });
}

bool isMxSuffix(std::string_view suffix) {
  // "." alone would accept every exchanger, and one label (".net.") a whole top-level domain; an
  // empty label ("..") matches none, and a byte no host name has (a line feed, a space) none
  // either, while it would reach the log's texts.
  if (suffix.size() < 3 || !suffix.starts_with('.') || !suffix.ends_with('.')) return false;
  std::size_t labels = 0;
  std::size_t labelBytes = 0;
  // Each dot closes the label before it: ".a.b." counts 2 labels and passes, ".net." counts 1 and
  // fails.
  for (char c : suffix.substr(1)) {
    if (c == '.') {
      if (labelBytes == 0) return false;
      ++labels;
      labelBytes = 0;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_') {
      if (++labelBytes > 63) return false;
    } else {
      return false;
    }
  }
  return labels >= 2;
}

// The coroutine keeps only a reference to resolver and a view of suffixes, so both must outlive
// it.
boost::asio::awaitable<ValidatedAddress> validateDomain(const dns::ResolverSettings& resolver,
                                                        std::span<const std::string> suffixes,
                                                        std::string address) {
  if (address.size() > domaincheck::limits::kAddressBytes) {
    co_return ValidatedAddress{.Email = {}, .Domain = {}, .Refused = Refusal::addressTooLong};
  }
  // An empty local part passes: "@provider.test" goes on with the domain "provider.test".
  if (std::count(address.begin(), address.end(), '@') != 1) {
    co_return ValidatedAddress{.Email = {}, .Domain = {}, .Refused = Refusal::invalidQueryLine};
  }
  ValidatedAddress accepted{
      .Email = {}, .Domain = address.substr(address.find('@') + 1), .Refused = Refusal::none};
  // Moved only after Domain was copied out of it.
  accepted.Email = std::move(address);

  const auto began = std::chrono::steady_clock::now();
  const dns::MxLookup mx = co_await dns::lookupMx(accepted.Domain, resolver);
  const auto took = std::chrono::steady_clock::now() - began;
  // Loaded once, so the null test and the call use the same pointer.
  const LookupObserver observer = lookupObserver.load(std::memory_order_relaxed);
  if (!mx) {
    if (observer) observer(LookupResult::failed, took);
    co_return ValidatedAddress{.Email = {}, .Domain = {}, .Refused = Refusal::dnsLookupFailed};
  }
  // Only the most preferred exchanger decides; backups play no part.
  const bool ours = endsWithAnySuffix(mx.Records.front().Exchange, suffixes);
  if (observer) observer(ours ? LookupResult::accepted : LookupResult::refused, took);
  if (!ours) {
    co_return ValidatedAddress{.Email = {}, .Domain = {}, .Refused = Refusal::notProviderMx};
  }
  co_return std::move(accepted);
}

}  // namespace tolvane
