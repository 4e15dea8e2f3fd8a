// Percent-decoding, the one core under query strings ("+" read as a space) and request paths ("+"
// kept). Header-only, so parsers built from their sources alone need nothing more to link.
//
//   url::percentDecode("a%40b+c", url::Plus::space);  // "a@b c"
//   url::percentDecode("a%40b+c", url::Plus::kept);   // "a@b+c"
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tolvane::url {

enum class Plus { kept, space };

// The value of a hex digit, or -1 for any other byte.
inline int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decodes `in`, "+" as `plus` says; nullopt when a "%" is not followed by two hex digits.
inline std::optional<std::string> percentDecode(std::string_view in, Plus plus) {
  const std::string_view specials = plus == Plus::space ? "%+" : "%";
  std::string out;
  // Decoding never lengthens the text: one allocation at most.
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t special = in.find_first_of(specials, i);
    if (special == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, special - i));
    if (in[special] == '+') {
      out.push_back(' ');
      i = special + 1;
      continue;
    }
    if (special + 2 >= in.size()) return std::nullopt;
    int high = hexValue(in[special + 1]);
    int low = hexValue(in[special + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i = special + 3;
  }
  return out;
}

}  // namespace tolvane::url
