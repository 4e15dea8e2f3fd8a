#include "platform/base/unicode_space.hpp"

namespace tolvane::base {
namespace {

// The UTF-8 forms of the white-space code points: ASCII tab to carriage return and space, U+0085,
// U+00A0, U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
constexpr std::string_view kSpaces[] = {
    "\t",           "\n",           "\v",           "\f",           "\r",           " ",
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
    "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
    "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80",
};

// Drops one white-space sequence from the front (or back) of `text`; false when none is there.
bool dropSpace(std::string_view& text, bool front) {
  for (std::string_view space : kSpaces) {
    if (front && text.starts_with(space)) {
      text.remove_prefix(space.size());
      return true;
    }
    if (!front && text.ends_with(space)) {
      text.remove_suffix(space.size());
      return true;
    }
  }
  return false;
}

}  // namespace

std::string_view trimSpace(std::string_view text) {
  // Matching whole encoded sequences is exact at both ends: every sequence here starts with a
  // byte that cannot continue another sequence, so a match is always a whole code point.
  while (dropSpace(text, true)) {
  }
  while (dropSpace(text, false)) {
  }
  return text;
}

}  // namespace tolvane::base
