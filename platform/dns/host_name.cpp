#include "platform/dns/host_name.hpp"

#include <algorithm>
#include <cstddef>

#include "platform/base/ascii.hpp"

namespace tolvane::dns {

namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

// Looked up in tables: every lookup's name is checked byte by byte.
constexpr auto kLabelBytes = base::byteTable(
    [](char c) { return base::isAlpha(c) || base::isDigit(c) || c == '-' || c == '_'; });
// The label bytes that make a name more than digits and dots (an address).
constexpr auto kNonNumericBytes =
    base::byteTable([](char c) { return base::isAlpha(c) || c == '-' || c == '_'; });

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

  bool sawNonNumeric = false;
  std::size_t labelStart = 0;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const auto b = static_cast<unsigned char>(body[i]);
    if (b == '.') {
      if (!isLabel(body, labelStart, i)) return false;
      labelStart = i + 1;
      continue;
    }
    if (!kLabelBytes[b]) return false;
    sawNonNumeric |= kNonNumericBytes[b];
  }
  return isLabel(body, labelStart, body.size()) && sawNonNumeric;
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
