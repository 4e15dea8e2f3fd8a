/*
 * Turns an argument list into flag values or a Failure, and renders usage and quoted text. parse
 * walks the arguments once, left to right, and returns at the first failure, dropping what it had
 * gathered. Its per-flag results are parallel vectors, indexed by the position findFlag returns.
 * usage passes defaults through quote, which decodes one code point at a time and escapes those
 * isPrintable refuses. No state is kept between calls, and results own their strings.
 */
#include "platform/options/options.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tolvane::options {
namespace {

constexpr std::string_view kHex = "0123456789abcdef";

struct Rune {
  char32_t Value;
  std::size_t Size;
};

// The code point at the front of `s`, or nullopt for a byte that starts no valid UTF-8 sequence
// (overlong forms, surrogates and values past U+10FFFF included).
std::optional<Rune> decodeRune(std::string_view s) {
  // The cast keeps bytes from 0x80 up positive where char is signed. Byte 0 is read unchecked, so
  // the text must not be empty.
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char lead = byte(0);
  if (lead < 0x80) return Rune{lead, 1};
  std::size_t size = 0;
  char32_t value = 0;
  char32_t minimum = 0;
  // 0xC0 and 0xC1 could only start overlong forms, and leads above 0xF4 would pass U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    size = 2, value = lead & 0x1Fu, minimum = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    size = 3, value = lead & 0x0Fu, minimum = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    size = 4, value = lead & 0x07u, minimum = 0x10000;
  } else {
    return std::nullopt;
  }
  // Must precede the loop, which would otherwise read past the end of a truncated sequence.
  if (s.size() < size) return std::nullopt;
  for (std::size_t i = 1; i < size; ++i) {
    if ((byte(i) & 0xC0u) != 0x80u) return std::nullopt;
    // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
    value = (value << 6) | (byte(i) & 0x3Fu);
  }
  // Catches overlong forms whose lead byte is acceptable: E0 80 AF decodes to 0x2F, below the
  // three-byte minimum of 0x800.
  if (value < minimum || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) {
    return std::nullopt;
  }
  return Rune{value, size};
}

// Whether a code point can be shown as itself: not a control, format, separator (other than the
// ASCII space), private-use or non-character. Unassigned code points count as printable.
bool isPrintable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0xA0) || c == 0xAD) return false;
  // A shortcut for common text: nothing in the table or the non-character test below applies under
  // 0x300.
  if (c < 0x300) return true;
  struct Range {
    char32_t First, Last;
  };
  static constexpr Range kHidden[] = {
      {0x0600, 0x0605},   {0x061C, 0x061C},    {0x06DD, 0x06DD},   {0x070F, 0x070F},
      {0x08E2, 0x08E2},   {0x1680, 0x1680},    {0x180E, 0x180E},   {0x2000, 0x200F},
      {0x2028, 0x202F},   {0x205F, 0x206F},    {0x3000, 0x3000},   {0xE000, 0xF8FF},
      {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},    {0xFFF0, 0xFFFB},   {0x110BD, 0x110BD},
      {0x110CD, 0x110CD}, {0x13430, 0x1343F},  {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
      {0xE0001, 0xE007F}, {0xF0000, 0x10FFFF},
  };
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((c & 0xFFFEu) == 0xFFFEu) return false;
  return std::none_of(std::begin(kHidden), std::end(kHidden),
                      [c](const Range& r) { return c >= r.First && c <= r.Last; });
}

void appendHex(std::string& out, char32_t value, int digits) {
  // Writes the highest digit first, zero-padded: 0x85 with 4 digits gives "0085". Higher bits are
  // dropped, so the caller must choose enough digits.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(kHex[(value >> shift) & 0xFu]);
  }
}

// The match is exact and case-sensitive; if a name is declared twice, the first declaration is
// found.
std::optional<std::size_t> findFlag(std::span<const Flag> flags, std::string_view name) {
  for (std::size_t i = 0; i < flags.size(); ++i) {
    if (flags[i].Name == name) return i;
  }
  return std::nullopt;
}

}  // namespace

ParseResult parse(std::span<const Flag> flags, std::span<const std::string_view> args,
                  Positionals positionals) {
  ParsedFlags out;
  // Every flag gets its entries up front, so one index is valid in all three vectors. All starts
  // with empty lists because a default does not count as given.
  for (const Flag& flag : flags) out.Values.emplace_back(flag.DefaultValue);
  out.Given.assign(flags.size(), false);
  out.All.resize(flags.size());

  std::size_t i = 0;
  while (i < args.size()) {
    std::string_view arg = args[i];
    // A non-option argument or a lone "-" is positional: either it ends the options, and what
    // follows is not ours, or it is kept and the options go on.
    if (arg.size() < 2 || arg[0] != '-') {
      // i stays on this argument, so it is not counted as consumed and the final loop collects it.
      if (positionals == Positionals::endFlags) break;
      out.Positional.emplace_back(arg);
      ++i;
      continue;
    }
    std::size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {
        ++i;  // "--" is consumed
        break;
      }
    }
    std::string_view name = arg.substr(dashes);
    // Checked before the split at "=": "-=x" would otherwise be looked up as a flag with an empty
    // name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Failure{"bad flag syntax: " + std::string(arg), true, FailureKind::badSyntax,
                     std::string(arg)};
    }
    // From here i is the argument after the flag, the candidate for its value.
    ++i;
    std::optional<std::string_view> value;
    // Only the first "=" splits, so "-dir=/a=b" gives "/a=b". "-dir=" gives an empty value, which
    // is distinct from no value.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    std::optional<std::size_t> index = findFlag(flags, name);
    if (!index) {
      // Reached only when the lookup fails, so a program can declare its own "h" or "help".
      if (name == "h" || name == "help")
        return Failure{"", true, FailureKind::help, std::string(arg)};
      return Failure{"flag provided but not defined: -" + std::string(name), true,
                     FailureKind::notDefined, std::string(arg)};
    }
    if (flags[*index].Kind == FlagKind::onOff) {
      if (value) {
        return Failure{"flag takes no value: -" + std::string(name), true,
                       FailureKind::takesNoValue, std::string(arg)};
      }
      // Only Given records an on/off flag; its Values and All entries stay as initialized.
      out.Given[*index] = true;
      continue;
    }
    if (!value) {
      // The next argument is the value whatever it looks like, a leading dash included.
      if (i == args.size()) {
        return Failure{"flag needs an argument: -" + std::string(name), true,
                       FailureKind::needsArgument, std::string(arg)};
      }
      value = args[i++];
    }
    out.Values[*index] = std::string(*value);
    out.Given[*index] = true;
    out.All[*index].emplace_back(*value);
  }
  // Taken before the tail is copied: for "-q -- x" it is 2, and "x" becomes positional.
  out.Consumed = i;
  for (; i < args.size(); ++i) out.Positional.emplace_back(args[i]);
  if (positionals == Positionals::anywhere) out.Consumed = args.size();
  return out;
}

std::string usage(std::string_view program, std::span<const Flag> flags) {
  std::string out = "Usage of ";
  out.append(program);
  out.append(":\n");
  for (const Flag& flag : flags) {
    // A four-character line is "  -" plus one letter. A text flag is always longer because of "
    // string".
    std::string line = "  -";
    line.append(flag.Name);
    if (flag.Kind == FlagKind::text) line.append(" string");
    // A short line keeps its description beside it.
    line.append(line.size() <= 4 ? "\t" : "\n    \t");
    out.append(line);
    out.append(flag.Usage);
    if (flag.Kind == FlagKind::text && !flag.DefaultValue.empty()) {
      out.append(" (default ");
      out.append(quote(flag.DefaultValue));
      out.push_back(')');
    }
    out.push_back('\n');
  }
  return out;
}

std::optional<std::string> missingPartner(std::string_view first, bool firstGiven,
                                          std::string_view second, bool secondGiven) {
  // Covers both given and neither given.
  if (firstGiven == secondGiven) return std::nullopt;
  return "-" + std::string(first) + " and -" + std::string(second) + " go together: -" +
         std::string(firstGiven ? second : first) + " is missing";
}

std::string quote(std::string_view text) {
  std::string out = "\"";
  while (!text.empty()) {
    std::optional<Rune> rune = decodeRune(text);
    if (!rune) {
      out.append("\\x");
      appendHex(out, static_cast<unsigned char>(text[0]), 2);
      // Drops just the bad byte, so decoding resumes at the next one: FF 41 gives \xff followed by
      // A.
      text.remove_prefix(1);
      continue;
    }
    char32_t c = rune->Value;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\a':
        out.append("\\a");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\r':
        out.append("\\r");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\v':
        out.append("\\v");
        break;
      default:
        if (isPrintable(c)) {
          // Copies the original bytes, so no re-encoding is needed.
          out.append(text.substr(0, rune->Size));
        } else if (c < 0x80) {
          // No clash with the invalid-byte form above: those bytes are always 0x80 or higher.
          out.append("\\x");
          appendHex(out, c, 2);
        } else if (c <= 0xFFFF) {
          out.append("\\u");
          appendHex(out, c, 4);
        } else {
          out.append("\\U");
          appendHex(out, c, 8);
        }
    }
    text.remove_prefix(rune->Size);
  }
  out.push_back('"');
  return out;
}

}  // namespace tolvane::options
