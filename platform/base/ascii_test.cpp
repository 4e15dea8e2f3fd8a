/*
 * Checks ASCII case folding and the character classes at their edges: bytes beside the letter
 * ranges, bytes from 0x80 up, and strings whose lengths differ.
 */
#include "platform/base/ascii.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace tolvane::base {
namespace {

TEST(Ascii, CaseFoldingTouchesAsciiLettersOnly) {
  struct {
    std::string_view A, B;
    bool Equal;
  } cases[] = {
      {"Content-Length", "content-length", true},
      {"CLOSE", "close", true},
      {"", "", true},
      {"close", "closed", false},
      {"@[`{", "`{@[", false},          // the bytes beside 'A'..'Z' and 'a'..'z' do not fold
      {"\xC3\x89", "\xC3\xA9", false},  // "É" and "é": UTF-8 is not folded
      {"utf-8", "UTF-8", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.A) + " / " + std::string(c.B));
    EXPECT_EQ(equalsIgnoreCase(c.A, c.B), c.Equal);
  }
  EXPECT_TRUE(endsWithIgnoreCase("Relay.EXAMPLE.onion", ".ONION"));
  // The text is one byte shorter than the suffix, so the size test has to answer before substr
  // gets a start that wrapped below zero.
  EXPECT_FALSE(endsWithIgnoreCase("onion", ".onion"));
}

TEST(Ascii, ClassesIgnoreBytesOutsideAscii) {
  // The counter is an int because an unsigned char would wrap from 0xFF to 0 and never end the
  // loop.
  for (int b = 0x80; b <= 0xFF; ++b) {
    char c = static_cast<char>(b);
    SCOPED_TRACE(b);
    EXPECT_FALSE(isAlpha(c) || isDigit(c) || isHexDigit(c) || isUpper(c));
    EXPECT_EQ(toLower(c), c);
  }
  EXPECT_TRUE(isHexDigit('f') && isHexDigit('F') && !isHexDigit('g'));
  EXPECT_TRUE(isAlnum('z') && isAlnum('0') && !isAlnum('_'));
}

}  // namespace
}  // namespace tolvane::base
