/*
 * Checks which host names are accepted and which names a search list yields, in order. Validity
 * runs through one table of names and verdicts, while the search tests compare whole vectors, so a
 * missing, extra or misplaced candidate fails. Each test builds its own input and shares no state.
 */
#include "platform/dns/host_name.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::dns {
namespace {

TEST(DnsHostName, ValidityTable) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // 4 x 63 + 3 dots = 255; trimmed to exactly 253 bytes.
  const std::string long253 =
      (label63 + "." + label63 + "." + label63 + "." + label63).substr(0, 253);
  // The last label grows from 61 to 62 bytes, still under 63, so only the total length can rule
  // this name out.
  const std::string long254 = long253 + "b";

  const struct {
    // A std::string, so that the row with an embedded NUL keeps all 12 bytes.
    std::string Name;
    bool Valid;
  } cases[] = {
      {"example.com", true},
      {"example.com.", true},
      {"Example.COM", true},
      {"xn--bcher-kva.example", true},  // the ASCII form of an international name
      {"_mx.example", true},
      {"a-b.example", true},
      {"localhost", true},
      {"1example.com", true},
      {label63 + ".com", true},
      {long253, true},
      {long253 + ".", true},
      {"", false},
      {".", false},
      {"..", false},
      {".example.com", false},
      {"example..com", false},
      {"example.com..", false},
      {label64 + ".com", false},
      {long254, false},
      {long254 + ".", false},
      {"-example.com", false},
      {"example-.com", false},
      {"example.com-", false},
      {"exa mple.com", false},
      {"example.com ", false},
      {"bücher.example", false},
      {"ex\\.ample.com", false},
      {"ex*ample.com", false},
      {std::string("ex\0ample.com", 12), false},
      {"192.0.2.1", false},
      {"192.0.2.1.", false},
      {"12345", false},
      {"hidden.onion", false},
      {"hidden.ONION.", false},
      {"onion", true},
      {"onion.example", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(isValidHostName(c.Name), c.Valid);
  }
}

TEST(DnsSearchNames, NdotsDecidesWhereTheBareNameGoes) {
  // The second domain's final dot must not show up in the candidates.
  const std::vector<std::string> domains = {"one.test", "two.test."};
  using V = std::vector<std::string>;
  EXPECT_EQ(searchNames("host", domains, 1), (V{"host.one.test", "host.two.test", "host"}));
  EXPECT_EQ(searchNames("a.b", domains, 1), (V{"a.b", "a.b.one.test", "a.b.two.test"}));
  // One dot is below ndots 2, so the bare name moves to the end.
  EXPECT_EQ(searchNames("a.b", domains, 2), (V{"a.b.one.test", "a.b.two.test", "a.b"}));
  EXPECT_EQ(searchNames("a.b.c", domains, 2), (V{"a.b.c", "a.b.c.one.test", "a.b.c.two.test"}));
  // A final dot overrides ndots: two dots are fewer than 5, yet no domain is appended.
  EXPECT_EQ(searchNames("a.b.", domains, 5), (V{"a.b."}));
  EXPECT_EQ(searchNames("host", {}, 1), (V{"host"}));
}

TEST(DnsSearchNames, SkipsCandidatesThatWouldBeTooLong) {
  const std::string name(250, 'a');
  // 250 + 1 + 11 = 262 bytes exceeds 253 and is dropped; 250 + 1 + 1 = 252 fits.
  EXPECT_EQ(searchNames(name, {"example.com", "x"}, 1),
            (std::vector<std::string>{name + ".x", name}));
}

}  // namespace
}  // namespace tolvane::dns
