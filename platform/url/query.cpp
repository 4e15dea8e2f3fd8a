#include "platform/url/query.hpp"

#include <algorithm>

#include "platform/url/percent.hpp"

namespace tolvane::url {

std::optional<std::string> unescape(std::string_view in) {
  return percentDecode(in, Plus::space);
}

std::vector<QueryPair> parseQuery(std::string_view rawQuery) {
  std::vector<QueryPair> pairs;
  std::size_t pos = 0;
  while (pos <= rawQuery.size()) {
    // The piece ends at the first "&" or ";": two library searches, the second only as far as the
    // first found, rather than a loop comparing every byte with both.
    const std::string_view rest = rawQuery.substr(pos);
    std::size_t end = std::min(rest.find('&'), rest.size());
    end = pos + std::min(rest.substr(0, end).find(';'), end);
    std::string_view piece = rawQuery.substr(pos, end - pos);
    pos = end + 1;
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string_view key = piece.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    auto decodedKey = unescape(key);
    if (!decodedKey) continue;
    auto decodedValue = unescape(value);
    if (!decodedValue) continue;
    pairs.push_back({std::move(*decodedKey), std::move(*decodedValue)});
  }
  return pairs;
}

std::string_view firstValue(std::span<const QueryPair> pairs, std::string_view key) {
  auto found = std::ranges::find(pairs, key, &QueryPair::Key);
  return found == pairs.end() ? std::string_view{} : std::string_view{found->Value};
}

}  // namespace tolvane::url
