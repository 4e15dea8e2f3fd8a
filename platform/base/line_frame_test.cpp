#include "platform/base/line_frame.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tolvane::base {
namespace {

using namespace std::string_literals;

TEST(AppendBounded, FramingAndCutRules) {
  const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
  struct {
    std::string Text;
    std::size_t Most;
    bool Frame;
    std::string Want;
  } cases[] = {
      {"plain text", 100, true, "plain text"},
      // A line feed is escaped too: the text stays one line, no part of it can begin an entry.
      {"a\nb\n\n<0>c\n", 100, true, "a\\x0ab\\x0a\\x0a<0>c\\x0a"},
      {"a\n\tb", 100, false, "a\n\tb"},
      // Every other control byte but tab, DEL and the backslash as \xNN; tab and UTF-8 as they are.
      {"a\r\nb\0c\x1b[2J\x7f\tz"s, 100, false, "a\r\nb\0c\x1b[2J\x7f\tz"s},
      {"a\r\nb\0c\x1b[2J\x7f\tz"s, 100, true, "a\\x0d\\x0ab\\x00c\\x1b[2J\\x7f\tz"},
      {"C:\\x41 caf\xC3\xA9", 100, true, "C:\\x5cx41 caf\xC3\xA9"},
      // Fits exactly; one byte more is cut, the marker counting the text's bytes left out.
      {forty, 40, true, forty},
      {forty, 39, true, "0123456789abcdefghijk... [19 bytes cut]"},
      {forty + "\n", 44, true, forty + "\\x0a"},
      {forty + "\n", 41, true, "0123456789abcdefghijklm... [18 bytes cut]"},
      {forty, 39, false, "0123456789abcdefghijk... [19 bytes cut]"},
      // Never half an escape or half a UTF-8 sequence.
      {"0123456789abcdefghij\x01klmnopqrstuvwxyz", 39, true,
       "0123456789abcdefghij... [17 bytes cut]"},
      {"0123456789abcdefghij\xC3\xA9klmnopqrstuvwxyzABC", 39, true,
       "0123456789abcdefghij... [21 bytes cut]"},
      // No room for the marker: nothing.
      {forty, 17, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Text);
    std::string out = "head ";
    appendBounded(out, c.Text, c.Most, c.Frame);
    EXPECT_EQ(out, "head " + c.Want);
    EXPECT_LE(out.size() - 5, c.Most);
  }
}

}  // namespace
}  // namespace tolvane::base
