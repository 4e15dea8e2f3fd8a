/*
 * Reads resolv.conf text line by line into a timeout, an attempt count and a number of name
 * servers. The first word of a line picks what happens to the rest; unknown keywords and options
 * are passed over, so defaults stay. A later setting replaces an earlier one, while servers add up
 * across lines.
 */
#include "platform/dns/internal/resolver_config.hpp"

#include <algorithm>

#include "platform/base/ascii.hpp"

namespace tolvane::dns {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r';
}

// Splits off the next blank-separated word of `line`.
std::string_view nextWord(std::string_view& line) {
  while (!line.empty() && isBlank(line.front())) line.remove_prefix(1);
  std::size_t n = 0;
  while (n < line.size() && !isBlank(line[n])) ++n;
  const auto word = line.substr(0, n);
  line.remove_prefix(n);
  return word;
}

// The leading decimal number of `text`, clamped to [1, max]; 0 digits count as 0.
int clampedNumber(std::string_view text, int max) {
  long value = 0;
  std::size_t i = 0;
  for (; i < text.size() && base::isDigit(text[i]); ++i) {
    // Clamping after every digit keeps a long run from overflowing: with max 5, "99" gives 5, then
    // 59 cut to 5.
    value = std::min<long>(value * 10 + (text[i] - '0'), max);
  }
  return static_cast<int>(std::clamp<long>(value, 1, max));
}

}  // namespace

ResolverOptions parseResolverOptions(std::string_view text) {
  ResolverOptions options;
  while (!text.empty()) {
    const auto eol = text.find('\n');
    std::string_view line = text.substr(0, eol);
    // A last line without '\n' takes all that is left, and emptying `text` ends the loop.
    text.remove_prefix(eol == std::string_view::npos ? text.size() : eol + 1);

    const auto keyword = nextWord(line);
    if (keyword == "nameserver") {
      // Only the presence of an address counts; its form is not checked.
      if (!nextWord(line).empty()) ++options.NameServers;
    } else if (keyword == "options") {
      for (auto word = nextWord(line); !word.empty(); word = nextWord(line)) {
        if (word.starts_with("timeout:")) {
          const int seconds =
              clampedNumber(word.substr(8), static_cast<int>(kMaxTimeout.count() / 1000));
          options.Timeout = std::chrono::seconds(seconds);
        } else if (word.starts_with("attempts:")) {
          options.Attempts = clampedNumber(word.substr(9), kMaxAttempts);
        }
      }
    }
  }
  return options;
}

}  // namespace tolvane::dns
