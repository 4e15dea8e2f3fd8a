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
  // Decoding never lengthens the text: one allocation at most, written through a pointer (a
  // push_back per byte checks the capacity each time) and shortened to what was written.
  std::string out(in.size(), '\0');
  char* to = out.data();
  const char* from = in.data();
  const char* const end = from + in.size();
  const char space = plus == Plus::space ? ' ' : '+';
  while (from != end) {
    const char c = *from;
    if (c == '%') {
      if (end - from < 3) return std::nullopt;
      const int high = hexValue(from[1]);
      const int low = hexValue(from[2]);
      if (high < 0 || low < 0) return std::nullopt;
      *to++ = static_cast<char>(high * 16 + low);
      from += 3;
    } else {
      *to++ = c == '+' ? space : c;
      ++from;
    }
  }
  out.resize(static_cast<std::size_t>(to - out.data()));
  return out;
}

}  // namespace tolvane::url
