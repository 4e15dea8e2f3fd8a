/*
 * Checks network parsing, membership and the choice of client with tables of literal addresses.
 * Each table runs in a loop under SCOPED_TRACE, so a failure names its row. The chain cases share
 * one trusted set, and nullopt as the wanted value means the chain gives no usable client.
 */
#include "platform/http/forwarded.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace tolvane::http {
namespace {

// value() throws on a malformed literal, so a typo in a test's network list fails that test
// instead of shrinking the list.
std::vector<Network> networks(std::initializer_list<std::string_view> texts) {
  std::vector<Network> out;
  for (std::string_view text : texts) out.push_back(parseNetwork(text).value());
  return out;
}

TEST(Forwarded, NetworksParseAndHoldTheirAddresses) {
  EXPECT_FALSE(parseNetwork("10.0.0.0/33"));
  EXPECT_FALSE(parseNetwork("10.0.0.0/"));
  EXPECT_FALSE(parseNetwork("10.0.0/8"));
  EXPECT_FALSE(parseNetwork("proxy.example/8"));
  EXPECT_FALSE(parseNetwork("2001:db8::/129"));
  // One network of each accepted form: an IPv4 prefix, a lone address and an IPv6 prefix.
  const auto nets = networks({"10.0.0.0/8", "192.0.2.7", "2001:db8:1::/48"});
  struct {
    std::string_view Address;
    bool Held;
  } cases[] = {
      {"10.255.1.2", true},     {"11.0.0.1", false},         {"192.0.2.7", true},
      {"192.0.2.8", false},     {"::ffff:10.1.1.1", true},   {"2001:db8:1:ffff::1", true},
      {"2001:db8:2::1", false}, {"::ffff:192.0.2.8", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Address);
    EXPECT_EQ(contains(nets, boost::asio::ip::make_address(std::string(c.Address))), c.Held);
  }
}

TEST(Forwarded, ClientIsTheRightMostUntrustedAddress) {
  // The /48 covers the first three groups, so 2001:db8:1::2 is a trusted hop while 2001:db8:9::9
  // counts as a client.
  const auto trusted = networks({"10.0.0.0/8", "2001:db8:1::/48"});
  struct {
    std::string_view Name;
    std::vector<std::string_view> Fields;
    std::optional<std::string> Want;
  } cases[] = {
      {"one hop", {"203.0.113.9"}, "203.0.113.9"},
      {"trusted hops passed over", {"203.0.113.9, 10.0.0.2,10.0.0.3"}, "203.0.113.9"},
      {"a spoofed left part is ignored", {"198.51.100.1, 203.0.113.9, 10.0.0.2"}, "203.0.113.9"},
      {"several fields are one list", {"198.51.100.1", "203.0.113.9 ,\t10.0.0.2"}, "203.0.113.9"},
      {"IPv6 in brackets", {"2001:db8:9::9, 2001:db8:1::2"}, "[2001:db8:9::9]"},
      {"IPv4-mapped written as IPv4", {"::ffff:203.0.113.9"}, "203.0.113.9"},
      {"all trusted: the left-most", {"10.0.0.1, 10.0.0.2"}, "10.0.0.1"},
      {"no field", {}, std::nullopt},
      {"empty field", {""}, std::nullopt},
      {"empty element", {"203.0.113.9,,10.0.0.2"}, std::nullopt},
      {"with a port", {"203.0.113.9:4711"}, std::nullopt},
      {"bracketed", {"[2001:db8:9::9]"}, std::nullopt},
      {"a name", {"client.example"}, std::nullopt},
      {"garbage after the client is met first", {"203.0.113.9, unknown"}, std::nullopt},
      {"garbage left of the client is never read", {"unknown, 203.0.113.9"}, "203.0.113.9"},
      {"a zone", {"fe80::1%eth0"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(forwardedClient(trusted, c.Fields), c.Want);
  }
  std::string many = "203.0.113.9";
  for (int i = 0; i < 40; ++i) many += ", 10.0.0.1";
  const std::string_view field = many;
  EXPECT_EQ(forwardedClient(trusted, std::span(&field, 1)), std::nullopt) << "too many hops";
}

}  // namespace
}  // namespace tolvane::http
