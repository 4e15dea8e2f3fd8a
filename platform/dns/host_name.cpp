#include "platform/dns/host_name.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>

#include "platform/base/ascii.hpp"

namespace tolvane::dns {

namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

// Each byte's class, looked up in a table: every lookup's name is checked byte by byte. Label
// bytes are digits or the bytes that make a name more than digits and dots (an address); "." is
// none, and found among the bytes a label cannot hold, off the common path.
constexpr std::uint8_t kDigit = 1;
constexpr std::uint8_t kNonNumeric = 2;
constexpr auto kByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  for (std::size_t b = 0; b < classes.size(); ++b) {
    const auto c = static_cast<char>(b);
    if (base::isDigit(c)) classes[b] = kDigit;
    if (base::isAlpha(c) || c == '-' || c == '_') classes[b] = kNonNumeric;
  }
  return classes;
}();

// Whether the label body[from, to) has 1 to 63 bytes and neither begins nor ends with "-"; its
// bytes are checked by the caller.
bool isLabel(std::string_view body, std::size_t from, std::size_t to) {
  return to > from && to - from <= kMaxLabelLength && body[from] != '-' && body[to - 1] != '-';
}

}  // namespace

bool isValidHostName(std::string_view name) {
  if (name.empty()) return false;
  std::string_view body = name;
  if (body.back() == '.') body.remove_suffix(1);
  if (body.empty() || body.size() > kMaxNameLength) return false;
  // Onion names must never leak to the DNS.
  if (base::endsWithIgnoreCase(body, ".onion")) return false;

  std::uint8_t seen = 0;  // the classes of the label bytes so far
  std::size_t labelStart = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto b = static_cast<unsigned char>(body[i]);
    const std::uint8_t byteClass = kByteClasses[b];
    if (byteClass == 0) {
      if (b != '.' || !isLabel(body, labelStart, i)) return false;
      labelStart = i + 1;
      continue;
    }
    seen |= byteClass;
  }
  return isLabel(body, labelStart, body.size()) && (seen & kNonNumeric) != 0;
}

std::vector<std::string> searchNames(std::string_view name, const std::vector<std::string>& domains,
                                     int ndots) {
  std::vector<std::string> names;
  if (name.empty()) return names;
  if (name.back() == '.') {
    names.emplace_back(name);
    return names;
  }
  const auto dots = std::count(name.begin(), name.end(), '.');
  const bool bareFirst = dots >= ndots;
  if (bareFirst) names.emplace_back(name);
  for (const auto& domain : domains) {
    std::string_view d = domain;
    while (!d.empty() && d.front() == '.') d.remove_prefix(1);
    if (!d.empty() && d.back() == '.') d.remove_suffix(1);
    if (d.empty()) continue;
    std::string candidate;
    candidate.reserve(name.size() + 1 + d.size());
    candidate.append(name).append(".").append(d);
    // A search domain that makes the name too long is skipped rather than failing the lookup.
    if (candidate.size() > kMaxNameLength) continue;
    names.push_back(std::move(candidate));
  }
  if (!bareFirst) names.emplace_back(name);
  return names;
}

}  // namespace tolvane::dns
