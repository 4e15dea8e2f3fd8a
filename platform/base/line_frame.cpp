#include "platform/base/line_frame.hpp"

#include <string>

namespace tolvane::base {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// A line feed too: on a path read line by line each one would start an entry, and a reader such
// as the journal files a tab-led continuation as an entry of its own under our identity.
bool needsEscape(unsigned char c) {
  return (c < 0x20 && c != '\t') || c == 0x7F || c == '\\';
}

// The bytes `c` takes once framed.
std::size_t framedSize(unsigned char c, bool frame) {
  if (!frame) return 1;
  return needsEscape(c) ? 4 : 1;
}

void appendByte(std::string& out, unsigned char c, bool frame) {
  if (!frame) {
    out.push_back(static_cast<char>(c));
  } else if (needsEscape(c)) {
    out.append("\\x").push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0x0F]);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

bool isContinuation(unsigned char c) {
  return (c & 0xC0) == 0x80;
}

}  // namespace

void appendBounded(std::string& out, std::string_view text, std::size_t most, bool frame) {
  // Unframed, each byte is one: no walk over the text to learn its size.
  std::size_t whole = frame ? 0 : text.size();
  if (frame) {
    for (char c : text) whole += framedSize(static_cast<unsigned char>(c), true);
  }
  if (whole <= most) {
    if (!frame) {
      out.append(text);
    } else {
      for (char c : text) appendByte(out, static_cast<unsigned char>(c), true);
    }
    return;
  }
  // Room for the marker with the largest count it could show.
  const std::size_t markerRoom =
      std::string_view("... [ bytes cut]").size() + std::to_string(text.size()).size();
  if (most < markerRoom) return;
  const std::size_t budget = most - markerRoom;
  std::size_t keep = 0;
  std::size_t size = 0;
  while (keep < text.size()) {
    const std::size_t next = framedSize(static_cast<unsigned char>(text[keep]), frame);
    if (size + next > budget) break;
    size += next;
    ++keep;
  }
  // Back to the start of a UTF-8 sequence cut in two (at most three bytes: past that the text is
  // no UTF-8 anyway).
  for (int back = 0; back < 3 && keep > 0 && keep < text.size() &&
                     isContinuation(static_cast<unsigned char>(text[keep]));
       ++back) {
    --keep;
  }
  for (std::size_t i = 0; i < keep; ++i)
    appendByte(out, static_cast<unsigned char>(text[i]), frame);
  out.append("... [").append(std::to_string(text.size() - keep)).append(" bytes cut]");
}

std::string framed(std::string_view text, std::size_t most) {
  std::string out;
  appendBounded(out, text, most, true);
  return out;
}

}  // namespace tolvane::base
