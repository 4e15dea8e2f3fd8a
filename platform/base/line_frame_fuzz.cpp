// libFuzzer entry for line framing: the first two bytes give the bound, the third whether to
// frame, the rest is the text. What is appended stays within the bound; framed, it has no line
// feed without its tab, no raw control byte and every backslash starts an escape; read back, it
// is the text whole, or a prefix of it, cut not inside a UTF-8 sequence, followed by the marker
// that counts the bytes left out; without room for that marker nothing is appended.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/line_frame.hpp"

namespace {

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The text a framed body stands for; std::nullopt when it breaks a framing rule.
std::optional<std::string> unframe(std::string_view body) {
  std::string text;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto c = static_cast<unsigned char>(body[i]);
    if (c == '\\') {
      if (i + 3 >= body.size() || body[i + 1] != 'x') return std::nullopt;
      const int high = hexValue(body[i + 2]);
      const int low = hexValue(body[i + 3]);
      if (high < 0 || low < 0) return std::nullopt;
      text.push_back(static_cast<char>(high * 16 + low));
      i += 3;
    } else if ((c < 0x20 && c != '\t') || c == 0x7F) {
      return std::nullopt;
    } else {
      text.push_back(static_cast<char>(c));
    }
  }
  return text;
}

std::size_t framedSize(std::string_view text) {
  std::size_t size = 0;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    size += (c < 0x20 && c != '\t') || c == 0x7F || c == '\\' ? 4 : 1;
  }
  return size;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::size_t most = (data[0] | static_cast<std::size_t>(data[1]) << 8) % 4200;
  const bool frame = (data[2] & 1) != 0;
  const std::string_view text(reinterpret_cast<const char*>(data + 3), size - 3);

  const std::string before = "kept> ";
  std::string out = before;
  tolvane::base::appendBounded(out, text, most, frame);
  if (out.compare(0, before.size(), before) != 0) std::abort();
  const std::string_view appended = std::string_view(out).substr(before.size());
  if (appended.size() > most) std::abort();

  const auto readBack = [&](std::string_view body) -> std::optional<std::string> {
    return frame ? unframe(body) : std::optional<std::string>(body);
  };
  if ((frame ? framedSize(text) : text.size()) <= most) {
    if (readBack(appended) != std::string(text)) std::abort();
    return 0;
  }
  const std::string marker = "... [ bytes cut]";
  if (most < marker.size() + std::to_string(text.size()).size()) {
    if (!appended.empty()) std::abort();
    return 0;
  }
  // "<body>... [N bytes cut]"
  const std::size_t open = appended.rfind("... [");
  if (open == std::string_view::npos || !appended.ends_with(" bytes cut]")) std::abort();
  const std::string_view count = appended.substr(
      open + 5, appended.size() - open - 5 - std::string_view(" bytes cut]").size());
  if (count.empty() || count.size() > 20) std::abort();
  std::size_t left = 0;
  for (char c : count) {
    if (c < '0' || c > '9') std::abort();
    left = left * 10 + static_cast<std::size_t>(c - '0');
  }
  if (left == 0 || left > text.size()) std::abort();
  const std::size_t keep = text.size() - left;
  const auto body = readBack(appended.substr(0, open));
  if (!body || *body != text.substr(0, keep)) std::abort();
  // Not inside a UTF-8 sequence, unless the text has more continuation bytes in a row than any
  // sequence (then it is no UTF-8, and the cut backs off three at most).
  if (keep > 0 && isContinuation(static_cast<unsigned char>(text[keep]))) {
    for (std::size_t i = keep + 1; i <= keep + 3; ++i) {
      if (i >= text.size() || !isContinuation(static_cast<unsigned char>(text[i]))) std::abort();
    }
  }
  return 0;
}
