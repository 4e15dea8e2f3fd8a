#include "platform/dns/internal/mx_query.hpp"

#include <ares.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tolvane::dns {
namespace {

// What the library's own query builder makes of `name`, as ares_query asks it to: the id,
// recursion desired, the OPT record's payload when the channel uses EDNS0.
std::vector<std::uint8_t> libraryQuery(const std::string& name, std::uint16_t ednsPayload,
                                       std::uint16_t id) {
  unsigned char* buffer = nullptr;
  int length = 0;
  const int status = ares_create_query(name.c_str(), 1, 15, id, 1, &buffer, &length, ednsPayload);
  EXPECT_EQ(status, ARES_SUCCESS) << name;
  std::vector<std::uint8_t> bytes;
  if (status == ARES_SUCCESS) bytes.assign(buffer, buffer + length);
  ares_free_string(buffer);
  return bytes;
}

TEST(MxQuery, SameBytesAsTheLibrarysQuery) {
  const std::string label63(63, 'x');
  const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'y');
  ASSERT_EQ(longest.size(), 253u);
  const std::string names[] = {
      "bench.example", "bench.example.",     "a",     "A-b_c.D9.example",
      "_tcp.example",  label63 + ".example", longest, longest + ".",
  };
  for (const auto& name : names) {
    for (std::uint16_t payload : {std::uint16_t{0}, std::uint16_t{1232}, std::uint16_t{4096}}) {
      for (std::uint16_t id : {std::uint16_t{0}, std::uint16_t{0x01FE}, std::uint16_t{0xFFFF}}) {
        SCOPED_TRACE(name + " payload " + std::to_string(payload) + " id " + std::to_string(id));
        const auto query = encodeMxQuery(name, payload, id);
        ASSERT_TRUE(query.has_value());
        const std::vector<std::uint8_t> ours(query->Bytes.begin(),
                                             query->Bytes.begin() + static_cast<long>(query->Size));
        EXPECT_EQ(ours, libraryQuery(name, payload, id));
      }
    }
  }
}

// Names with escapes, empty labels, other bytes or beyond the lengths are the library's to build
// or refuse.
TEST(MxQuery, LeavesEveryOtherNameToTheLibrary) {
  const std::string names[] = {
      "",
      ".",
      "..",
      "a..b",
      ".a",
      "a..",
      "a\\.b",
      "a b",
      "a\\065",
      "caf\xc3\xa9.example",
      std::string(64, 'x') + ".example",
      std::string(63, 'x') + "." + std::string(63, 'x') + "." + std::string(63, 'x') + "." +
          std::string(62, 'y'),
  };
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(encodeMxQuery(name, 1232, 0x1234).has_value());
  }
}

}  // namespace
}  // namespace tolvane::dns
