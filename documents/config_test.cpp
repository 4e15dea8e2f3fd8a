#include "documents/config.hpp"

#include <gtest/gtest.h>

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
    const Config owned = configForOwned(std::string(c.Address));
    EXPECT_EQ(owned.Domain, c.Domain);
    EXPECT_EQ(owned.Email, c.Address);
    EXPECT_EQ(owned.Schema, "");
  }
}

}  // namespace
}  // namespace tolvane
