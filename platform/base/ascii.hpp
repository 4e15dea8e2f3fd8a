// ASCII character classes and case folding, independent of the C locale: protocol names, header
// fields and host names are ASCII whatever the process's locale says.
//
//   if (base::equalsIgnoreCase(name, "Content-Length")) ...
//   while (i < s.size() && base::isDigit(s[i])) ++i;
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace tolvane::base {

// Whether `pred` holds for each of the 256 byte values, as a table made at compile time: for a
// scan that classes every byte of its input, a lookup instead of the class's tests.
//
//   constexpr auto kTokenBytes = base::byteTable(isTokenByte);
//   if (kTokenBytes[static_cast<unsigned char>(c)]) ...
template <typename Pred>
constexpr std::array<bool, 256> byteTable(Pred pred) {
  std::array<bool, 256> table{};
  for (std::size_t b = 0; b < table.size(); ++b) table[b] = pred(static_cast<char>(b));
  return table;
}

constexpr bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
constexpr bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool isAlnum(char c) {
  return isAlpha(c) || isDigit(c);
}
constexpr bool isHexDigit(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr bool isUpper(char c) {
  return c >= 'A' && c <= 'Z';
}

// The lower-case letter of an ASCII upper-case one; every other byte as it is.
constexpr char toLower(char c) {
  return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c;
}
constexpr char toUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Equal but for the case of ASCII letters.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return toLower(x) == toLower(y); });
}

// `s` ends with `suffix` but for the case of ASCII letters.
constexpr bool endsWithIgnoreCase(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && equalsIgnoreCase(s.substr(s.size() - suffix.size()), suffix);
}

}  // namespace tolvane::base
