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
  std::string out;
  // Decoding never lengthens the text: one allocation at most.
  out.reserve(in.size());
  // One pass over the bytes: find_first_of would search the set of specials once per byte.
  std::size_t runStart = 0;
  for (std::size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (c != '%' && (c != '+' || plus == Plus::kept)) {
      ++i;
      continue;
    }
    out.append(in.substr(runStart, i - runStart));
    if (c == '+') {
      out.push_back(' ');
      runStart = ++i;
      continue;
    }
    if (i + 2 >= in.size()) return std::nullopt;
    const int high = hexValue(in[i + 1]);
    const int low = hexValue(in[i + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i += 3;
    runStart = i;
  }
  out.append(in.substr(runStart));
  return out;
}

}  // namespace tolvane::url
