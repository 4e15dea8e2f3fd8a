#include "platform/dns/host_name.hpp"

#include <algorithm>
#include <cstddef>

#include "platform/base/ascii.hpp"

namespace tolvane::dns {

namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;

}  // namespace

bool isValidHostName(std::string_view name) {
  if (name.empty()) return false;
  std::string_view body = name;
  if (body.back() == '.') body.remove_suffix(1);
  if (body.empty() || body.size() > kMaxNameLength) return false;
  // Onion names must never leak to the DNS.
  if (base::endsWithIgnoreCase(body, ".onion")) return false;

  bool sawNonNumeric = false;
  std::size_t labelLength = 0;
  char previous = '.';
  for (char c : body) {
    if (c == '.') {
      if (labelLength == 0 || previous == '-') return false;
      labelLength = 0;
    } else if (base::isAlpha(c) || c == '_') {
      sawNonNumeric = true;
      ++labelLength;
    } else if (base::isDigit(c)) {
      ++labelLength;
    } else if (c == '-') {
      if (labelLength == 0) return false;
      sawNonNumeric = true;
      ++labelLength;
    } else {
      return false;
    }
    if (labelLength > kMaxLabelLength) return false;
    previous = c;
  }
  if (labelLength == 0 || previous == '-') return false;
  return sawNonNumeric;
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
