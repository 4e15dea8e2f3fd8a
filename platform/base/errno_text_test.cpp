/*
 * Checks table entries by their exact wording, and the two fallbacks for values outside the table.
 */
#include "platform/base/errno_text.hpp"

#include <gtest/gtest.h>

#include <cerrno>

namespace tolvane::base {
namespace {

TEST(ErrnoText, LowerCaseDescriptions) {
  EXPECT_EQ(errnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(errnoText(EACCES), "permission denied");
  EXPECT_EQ(errnoText(EISDIR), "is a directory");
  EXPECT_EQ(errnoText(EADDRINUSE), "address already in use");
  EXPECT_EQ(errnoText(EMFILE), "too many open files");
  // Outside the table: the C library's text, first letter lowered.
  std::string fallback = errnoText(EDOM);
  // Ends the test on an empty string, since the next check reads its first character.
  ASSERT_FALSE(fallback.empty());
  EXPECT_TRUE(fallback[0] >= 'a' && fallback[0] <= 'z') << fallback;
  EXPECT_EQ(errnoText(99999), "errno 99999");
}

}  // namespace
}  // namespace tolvane::base
