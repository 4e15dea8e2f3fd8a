#include "documents/config.hpp"

#include <gtest/gtest.h>

#include <string>

#include "domaincheck/validate_domain.hpp"

namespace tolvane {
namespace {

TEST(ConfigFor, TakesTheAddressAsReceived) {
  const struct {
    std::string_view Address;
    std::string_view Domain;
  } cases[] = {
      {"user@example.org", "example.org"},
      {"Some.User@PrOvIdEr.TeSt", "PrOvIdEr.TeSt"},  // no case folding
      {"user@example.org.", "example.org."},         // the final dot stays
      {"@example.org", "example.org"},
      {"user@", ""},
      {"a&b<c>@example.org", "example.org"},  // escaping is the renderer's job
      {"a@b@example.org", "b@example.org"},   // never accepted; the first "@" splits
      {"nobody", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Address);
    const Config config = configFor(c.Address);
    EXPECT_EQ(config.Domain, c.Domain);
    EXPECT_EQ(config.Email, c.Address);
    EXPECT_EQ(config.Schema, "");
  }
}

// An accepted address comes with its domain: both are taken as given, nothing is cut again.
TEST(ConfigFor, TakesTheAcceptedAddressAndItsDomain) {
  std::string email(100, 'u');
  email += "@Provider.Test.";
  const char* storage = email.data();
  Config config = configFor(ValidatedAddress{
      .Email = std::move(email), .Domain = "Provider.Test.", .Refused = Refusal::none});
  EXPECT_EQ(config.Email, std::string(100, 'u') + "@Provider.Test.");
  EXPECT_EQ(config.Email.data(), storage);  // the address's storage, not a copy
  EXPECT_EQ(config.Domain, "Provider.Test.");
  EXPECT_EQ(config.Schema, "");
  // The domain is the one given, even where the address would say otherwise.
  config = configFor(ValidatedAddress{.Email = "a@b.test", .Domain = "c.test", .Refused = {}});
  EXPECT_EQ(config.Domain, "c.test");
}

}  // namespace
}  // namespace tolvane
