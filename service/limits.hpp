// The operations port's bounds: how stale its answers may be and what one caller can make it do.
#pragma once

#include <chrono>
#include <cstddef>

namespace tolvane::service::limits {
// /readyz looks at the templates and the resolver configuration at most this often; probes in
// between get the last answer.
inline constexpr std::chrono::seconds kReadinessRecheck{1};
// /livez fails once a serving thread has not turned for this long.
inline constexpr std::chrono::seconds kLivenessSilence{5};
// /tls-ask: MX lookups in flight at once; a question beyond them gets 503 at once.
inline constexpr std::size_t kTlsAskLookups = 16;
// /tls-ask: answers kept, and for how long.
inline constexpr std::size_t kTlsAskCacheEntries = 4096;
inline constexpr std::chrono::seconds kTlsAskCacheTime{60};
// The longest name /tls-ask looks at (a DNS name's bound); a longer one is refused unasked.
inline constexpr std::size_t kTlsAskNameBytes = 253;
// -trusted_proxy networks at most.
inline constexpr std::size_t kTrustedProxies = 64;
}  // namespace tolvane::service::limits
