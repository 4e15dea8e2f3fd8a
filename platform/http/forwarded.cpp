/*
 * Finds the client address in a forwarding chain by discarding trusted proxies from its right end.
 * Text becomes addresses through one strict parser, shared by network configuration and chain
 * elements, and malformed input comes back as nullopt. Membership is decided on raw address bytes,
 * with IPv4-mapped IPv6 reduced to IPv4 first, so both spellings of a peer match the same network.
 * The functions keep no state between calls.
 */
#include "platform/http/forwarded.hpp"

#include <charconv>
#include <vector>

#include "platform/http/limits.hpp"

namespace tolvane::http {
namespace {

namespace ip = boost::asio::ip;

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::optional<ip::address> parseAddress(std::string_view text) {
  boost::system::error_code ec;
  // The error_code overload reports bad text through ec instead of throwing, so an empty element
  // or a host name ends as nullopt.
  ip::address address = ip::make_address(std::string(text), ec);
  if (ec) return std::nullopt;
  // A zone ("fe80::1%eth0") names an interface of the proxy's, not a client.
  if (address.is_v6() && address.to_v6().scope_id() != 0) return std::nullopt;
  return address;
}

// The address's bytes, an IPv4-mapped IPv6 address as its IPv4 bytes.
std::vector<unsigned char> bytesOf(const ip::address& address) {
  if (address.is_v4()) {
    const auto b = address.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const ip::address_v6 v6 = address.to_v6();
  if (v6.is_v4_mapped()) return bytesOf(ip::make_address_v4(ip::v4_mapped, v6));
  const auto b = v6.to_bytes();
  return {b.begin(), b.end()};
}

bool samePrefix(const std::vector<unsigned char>& a, const std::vector<unsigned char>& b,
                unsigned bits) {
  // Four bytes against sixteen means different families, which never match, even with a prefix of
  // 0.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; bits > 0; ++i, bits = bits >= 8 ? bits - 8 : 0) {
    const unsigned take = bits >= 8 ? 8 : bits;
    // Keeps the top take bits: for a /20 the third byte has take 4, and 0xFF00 >> 4 is 0x0FF0, cut
    // to 0xF0.
    const auto mask = static_cast<unsigned char>(0xFF00u >> take);
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

std::string written(const ip::address& address) {
  if (address.is_v6() && !address.to_v6().is_v4_mapped()) return "[" + address.to_string() + "]";
  if (address.is_v6()) return ip::make_address_v4(ip::v4_mapped, address.to_v6()).to_string();
  return address.to_string();
}

}  // namespace

std::optional<Network> parseNetwork(std::string_view text) {
  const std::size_t slash = text.find('/');
  const auto address = parseAddress(text.substr(0, slash));
  if (!address) return std::nullopt;
  const unsigned most = address->is_v4() ? 32 : 128;
  // Without a slash this stays at full length, so a lone address matches only itself.
  unsigned bits = most;
  if (slash != std::string_view::npos) {
    const std::string_view digits = text.substr(slash + 1);
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), bits);
    // from_chars stops at the first non-digit, so the end check is what refuses "8x".
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() ||
        bits > most) {
      return std::nullopt;
    }
  }
  return Network{.Base = *address, .PrefixBits = bits};
}

bool contains(std::span<const Network> networks, const ip::address& address) {
  const std::vector<unsigned char> bytes = bytesOf(address);
  for (const Network& network : networks) {
    if (samePrefix(bytesOf(network.Base), bytes, network.PrefixBits)) return true;
  }
  return false;
}

std::optional<std::string> forwardedClient(std::span<const Network> trusted,
                                           std::span<const std::string_view> fieldValues) {
  std::vector<std::string_view> elements;
  for (std::string_view value : fieldValues) {
    for (;;) {
      const std::size_t comma = value.find(',');
      elements.push_back(trimSpace(value.substr(0, comma)));
      // Checked while splitting, so an overlong chain is dropped before its remaining elements are
      // stored or parsed.
      if (elements.size() > limits::kForwardedHops) return std::nullopt;
      if (comma == std::string_view::npos) break;
      value.remove_prefix(comma + 1);
    }
  }
  std::optional<ip::address> address;
  // Each proxy appends on the right, so elements left of the first untrusted address are the
  // client's own claim and stay unread.
  for (auto element = elements.rbegin(); element != elements.rend(); ++element) {
    address = parseAddress(*element);
    if (!address) return std::nullopt;
    if (!contains(trusted, *address)) break;
  }
  // Still empty only when there were no fields; an empty field yields one empty element, refused
  // above.
  if (!address) return std::nullopt;
  return written(*address);
}

}  // namespace tolvane::http
