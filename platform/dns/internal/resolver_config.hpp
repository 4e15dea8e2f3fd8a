// The parts of the resolver configuration that the DNS library does not take from the file
// itself: the per-try time-out, the number of attempts, and whether any name server is named.
//
//   auto options = dns::parseResolverOptions("options timeout:1 attempts:3\n");
//   // options.Timeout == 1s, options.Attempts == 3
#pragma once

#include <chrono>
#include <string_view>

namespace tolvane::dns {

// Defaults and ceilings as the system resolver has them.
inline constexpr std::chrono::milliseconds kDefaultTimeout{5000};
inline constexpr int kDefaultAttempts = 2;
inline constexpr std::chrono::milliseconds kMaxTimeout{30000};
inline constexpr int kMaxAttempts = 5;

struct ResolverOptions {
  std::chrono::milliseconds Timeout = kDefaultTimeout;  // one try at one server
  int Attempts = kDefaultAttempts;                      // rounds over all servers
  int NameServers = 0;                                  // "nameserver" lines seen
};

// Reads "options timeout:N attempts:N" (last value wins, clamped to 1..max) and counts
// "nameserver" lines of resolv.conf text.
ResolverOptions parseResolverOptions(std::string_view text);

}  // namespace tolvane::dns
