// Percent-decoding, the one core under query strings ("+" read as a space) and request paths ("+"
// kept). Header-only, so parsers built from their sources alone need nothing more to link.
//
//   url::percentDecode("a%40b+c", url::Plus::space);  // "a@b c"
//   url::percentDecode("a%40b+c", url::Plus::kept);   // "a@b+c"
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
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

// Where the first "%" (or "+" when `plusToo`) of `text` is; its size when there is none. Eight
// bytes a step: a byte equal to c gives a zero byte in w ^ c..c, and the lowest zero byte of a
// word is the lowest one flagged by (v - 0x01..01) & ~v & 0x80..80.
inline std::size_t findSpecial(std::string_view text, bool plusToo) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  auto zeroBytes = [](std::uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, text.data() + i, 8);
    if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
    std::uint64_t found = zeroBytes(word ^ (kOnes * '%'));
    if (plusToo) found |= zeroBytes(word ^ (kOnes * '+'));
    if (found != 0) return i + static_cast<std::size_t>(std::countr_zero(found) / 8);
  }
  for (; i < text.size(); ++i) {
    if (text[i] == '%' || (plusToo && text[i] == '+')) return i;
  }
  return text.size();
}

// Percent-decodes `in` to `to`, "+" as a space when `plusToo`; returns the end of what it wrote,
// or null when a "%" is not followed by two hex digits. Decoding never lengthens the text, so `to`
// may be in.data() itself: the runs between escapes are moved whole, never ahead of the reading.
inline char* percentDecodeTo(char* to, std::string_view in, bool plusToo) {
  for (;;) {
    const std::size_t run = findSpecial(in, plusToo);
    if (run > 0 && to != in.data()) std::memmove(to, in.data(), run);
    to += run;
    in.remove_prefix(run);
    if (in.empty()) return to;
    if (in[0] == '+') {
      *to++ = ' ';
      in.remove_prefix(1);
      continue;
    }
    if (in.size() < 3) return nullptr;
    const int high = hexValue(in[1]);
    const int low = hexValue(in[2]);
    if (high < 0 || low < 0) return nullptr;
    *to++ = static_cast<char>(high * 16 + low);
    in.remove_prefix(3);
  }
}

// Percent-decodes `in`, "+" as `plus` says; nullopt when a "%" is not followed by two hex digits.
inline std::optional<std::string> percentDecode(std::string_view in, Plus plus) {
  // One allocation at most, and the string shortened to what was written.
  std::string out(in.size(), '\0');
  char* end = percentDecodeTo(out.data(), in, plus == Plus::space);
  if (end == nullptr) return std::nullopt;
  out.resize(static_cast<std::size_t>(end - out.data()));
  return out;
}

// percentDecode over `text` itself, with no allocation; false (and `text` unspecified) where
// percentDecode gives nullopt.
inline bool percentDecodeInPlace(std::string& text, Plus plus) {
  char* end = percentDecodeTo(text.data(), text, plus == Plus::space);
  if (end == nullptr) return false;
  text.resize(static_cast<std::size_t>(end - text.data()));
  return true;
}

}  // namespace tolvane::url
