// The client behind trusted proxies: networks written as CIDR, and the address an
// X-Forwarded-For chain names once the trusted hops at its right end are passed over.
//
//   auto net = http::parseNetwork("10.0.0.0/8");             // nullopt when malformed
//   auto client = http::forwardedClient(nets, {"203.0.113.9, 10.0.0.2"});
//   // "203.0.113.9"; "[2001:db8::9]" for IPv6; nullopt: keep the peer as it is
#pragma once

#include <boost/asio/ip/address.hpp>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tolvane::http {

struct Network {
  boost::asio::ip::address Base;  // host bits cleared
  unsigned PrefixBits = 0;
};

// "192.0.2.0/24", "2001:db8::/32", or an address alone (a network of one host). An IPv4 network
// also holds the same addresses written IPv4-mapped in IPv6 (::ffff:192.0.2.1), as a dual-stack
// listener sees IPv4 peers.
std::optional<Network> parseNetwork(std::string_view text);

bool contains(std::span<const Network> networks, const boost::asio::ip::address& address);

// For a request from a trusted proxy: its X-Forwarded-For field values in order (several fields
// are one comma-separated list). Walks the list from the right and returns the first address
// that no trusted network holds, the left-most when all of them are trusted, written as the log's
// peer field writes an address (IPv6 in brackets), without a port. Nullopt when there is no
// field, the list is empty, or an element met on the way is not a bare IP address.
std::optional<std::string> forwardedClient(std::span<const Network> trusted,
                                           std::span<const std::string_view> fieldValues);

}  // namespace tolvane::http
