/*
 * Tests the suffix rules and refusal texts directly, and validateDomain against a stub name server
 * on the same io_context. SetUp gives the stub one domain per MX situation; a test passes an
 * address to check, which runs the coroutine to its end and returns the result. Accepted addresses
 * must come back byte for byte, refused ones with their reason and empty strings. Each fixture
 * test gets a fresh table and suffix list, so a change made by one does not reach the next.
 */
#include "domaincheck/validate_domain.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <cctype>
#include <string>
#include <vector>

#include "domaincheck/suffixes.hpp"
#include "platform/base/testing/run_to_end.hpp"
#include "platform/dns/testing/stub_server.hpp"
#include "platform/testing/stub_resolver.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;
using dns::testing::StubKind;

// A suffix starts with a dot, so "amx.example." fails against ".mx.example." while the suffix
// itself, with nothing before it, passes.
TEST(DomainCheckSuffix, PlainByteComparisonOfTheLastBytes) {
  const std::string suffixes[] = {".mx.example.", ".relay.example."};
  const struct {
    std::string_view Exchange;
    bool Accepted;
  } cases[] = {
      {"a.mx.example.", true},
      {"b.relay.example.", true},
      {"x.y.mx.example.", true},
      {".mx.example.", true},
      {"mx.example.", false},    // the exchanger domain itself
      {"a.MX.example.", false},  // case differs
      {"a.mx.example", false},   // no final dot
      {"amx.example.", false},
      {"a.mx.example.org.", false},
      {".", false},  // null MX
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Exchange);
    EXPECT_EQ(endsWithAnySuffix(c.Exchange, suffixes), c.Accepted);
  }
}

// The 63 and 64 byte labels stand on either side of the length limit; "..example." and
// ".example.." place the empty label first and last.
TEST(DomainCheckSuffix, WellFormedSuffixes) {
  const struct {
    std::string Suffix;
    bool Valid;
  } cases[] = {
      {".mx.example.net.", true},
      {".a.b.", true},
      {".Mx.Example.", true},  // compared byte for byte, but not refused
      {".mx_1.ex-ample.", true},
      // One label would accept a whole top-level domain.
      {".net.", false},
      {".a.", false},
      // Bytes no host name has.
      {".a\n.example.", false},
      {".a b.example.", false},
      {".a.exam\xC3\xA9ple.", false},
      {".a/b.example.", false},
      {"." + std::string(63, 'a') + ".example.", true},
      {"." + std::string(64, 'a') + ".example.", false},
      {"mx.example.net.", false},
      {".mx.example.net", false},
      {"mx.example.net", false},
      {".", false},  // would accept every exchanger
      {"..", false},
      {"", false},
      {".mx..example.", false},
      {"..example.", false},
      {".example..", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Suffix);
    EXPECT_EQ(isMxSuffix(c.Suffix), c.Valid);
  }
}

std::string upper(std::string_view text) {
  std::string out(text);
  // toupper is undefined for most negative values, which a plain char may hold, hence the cast to
  // unsigned char.
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

TEST(DomainCheckRefusal, EachRefusalHasItsLogText) {
  const struct {
    Refusal Refused;
    std::string_view Text;
  } cases[] = {
      {Refusal::none, ""},
      {Refusal::addressTooLong, "Address too long"},
      {Refusal::invalidQueryLine, "Invalid query line"},
      {Refusal::dnsLookupFailed, "DNS Lookup failed (MX)"},
      {Refusal::notProviderMx, "Not a Quenmark MX"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    EXPECT_EQ(refusalText(c.Refused), c.Text);
    EXPECT_EQ(static_cast<bool>(ValidatedAddress{.Email = {}, .Domain = {}, .Refused = c.Refused}),
              c.Refused == Refusal::none);
  }
}

class DomainCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string provider(kAcceptedMxSuffixes[0]);
    const std::string relay(kAcceptedMxSuffixes[1]);
    auto& table = dns_.Server.Table;
    // The same two exchangers as backup.test with their preferences swapped: here the provider's
    // comes first at 10, there only second at 20, and the outcome turns from accepted to refused.
    table["provider.test"] = {StubKind::records, {{10, "mx1" + provider}, {20, "mx.other.test."}}};
    table["relay.test"] = {StubKind::records, {{5, "in" + relay}}};
    table["backup.test"] = {StubKind::records, {{10, "mx.other.test."}, {20, "mx1" + provider}}};
    table["case.test"] = {StubKind::records, {{10, upper("mx1" + provider)}}};
    table["bare.test"] = {StubKind::records, {{10, provider.substr(1)}}};
    // A null MX, a domain's statement that it takes no mail, is still an answer: it reaches the
    // suffix comparison and is refused there, not as a failed lookup.
    table["null.test"] = {StubKind::records, {{0, "."}}};
    table["nomx.test"] = {StubKind::records, {}};
    // Ends with ".mx.other.test.", the suffix that GivenSuffixesReplaceTheBuiltInPair puts in the
    // list.
    table["other.test"] = {StubKind::records, {{10, "in.mx.other.test."}}};
  }

  ValidatedAddress check(const std::string& address) {
    // The stub server is built on io_ too, so running it both drives the coroutine and answers its
    // query. suffixes_ is read at each call, so a test may replace it beforehand.
    return fixtures::runToEnd(io_, validateDomain(dns_.Settings, suffixes_, address));
  }

  // Declared before dns_, which is built on it and so must be destroyed first.
  asio::io_context io_;
  fixtures::StubResolver dns_{io_};
  std::vector<std::string> suffixes_{kAcceptedMxSuffixes.begin(), kAcceptedMxSuffixes.end()};
};

// Mixed case and a final dot in the domain still find provider.test's records, while Email and
// Domain keep them as typed.
TEST_F(DomainCheck, AcceptsWhenTheMostPreferredExchangerIsUnderASuffix) {
  const struct {
    std::string_view Address, Domain;
  } cases[] = {
      {"user@provider.test", "provider.test"},   {"user@relay.test", "relay.test"},
      {"@provider.test", "provider.test"},       {"Some.User@PrOvIdEr.TeSt", "PrOvIdEr.TeSt"},
      {"user@provider.test.", "provider.test."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Address);
    const ValidatedAddress accepted = check(std::string(c.Address));
    ASSERT_TRUE(accepted);
    // As received, for the documents to fill in.
    EXPECT_EQ(accepted.Email, c.Address);
    EXPECT_EQ(accepted.Domain, c.Domain);
    EXPECT_EQ(accepted.Refused, Refusal::none);
  }
}

// With "u@" and ".test", 247 letters make 2 + 247 + 5 = 254 bytes. The 300 "@" signs break both
// the length and the form rule; addressTooLong is expected because length is checked first.
TEST_F(DomainCheck, RefusesWithTheReason) {
  const struct {
    std::string Address;
    Refusal Refused;
  } cases[] = {
      {"", Refusal::invalidQueryLine},
      {"nobody", Refusal::invalidQueryLine},
      // 254 bytes is the longest address checked; one more is refused before the lookup.
      {"u@" + std::string(247, 'a') + ".test", Refusal::dnsLookupFailed},
      {"u@" + std::string(248, 'a') + ".test", Refusal::addressTooLong},
      {std::string(300, '@'), Refusal::addressTooLong},
      {"a@b@provider.test", Refusal::invalidQueryLine},
      {"user@", Refusal::dnsLookupFailed},
      {"@", Refusal::dnsLookupFailed},
      {"user@provider.test ", Refusal::dnsLookupFailed},
      {"user@b\xC3\xBC"
       "cher.test",
       Refusal::dnsLookupFailed},
      {"user@missing.test", Refusal::dnsLookupFailed},
      {"user@nomx.test", Refusal::dnsLookupFailed},
      {"user@backup.test", Refusal::notProviderMx},
      {"user@case.test", Refusal::notProviderMx},
      {"user@bare.test", Refusal::notProviderMx},
      {"user@null.test", Refusal::notProviderMx},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Address);
    const std::size_t asked = dns_.Server.Queries.size();
    const ValidatedAddress refused = check(c.Address);
    EXPECT_FALSE(refused);
    EXPECT_EQ(refused.Refused, c.Refused) << refusalText(refused.Refused);
    EXPECT_EQ(refused.Email, "");
    EXPECT_EQ(refused.Domain, "");
    // An address refused for its form or length is not looked up.
    if (c.Refused == Refusal::addressTooLong || c.Refused == Refusal::invalidQueryLine) {
      EXPECT_EQ(dns_.Server.Queries.size(), asked);
    }
  }
}

// Suffixes given at start-up replace the built-in pair: the refusal keeps its reason.
TEST_F(DomainCheck, GivenSuffixesReplaceTheBuiltInPair) {
  // "in.mx.other.test." ends with the given suffix; the most preferred exchangers of provider.test
  // and relay.test do not, though their lookups succeed.
  suffixes_ = {".mx.other.test."};
  const ValidatedAddress accepted = check("user@other.test");
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted.Email, "user@other.test");
  for (const std::string address : {"user@provider.test", "user@relay.test"}) {
    SCOPED_TRACE(address);
    EXPECT_EQ(check(address).Refused, Refusal::notProviderMx);
  }
}

}  // namespace
}  // namespace tolvane
