#include "platform/url/query.hpp"

#include <algorithm>

#include "platform/url/percent.hpp"

namespace tolvane::url {

std::optional<std::string> unescape(std::string_view in) {
  return percentDecode(in, Plus::space);
}

namespace {

// One piece of a raw query, its key and value still encoded.
struct RawPair {
  std::string_view Key;
  std::string_view Value;  // empty when the piece has no "="
};

// Calls `each` with every non-empty piece of `rawQuery`, split at "&" or ";", until it returns
// false.
template <typename Each>
void forEachPiece(std::string_view rawQuery, Each&& each) {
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
    std::string_view value =
        eq == std::string_view::npos ? std::string_view{} : piece.substr(eq + 1);
    if (!each(RawPair{piece.substr(0, eq), value})) return;
  }
}

// True when `encoded` decodes to exactly `key`; false also when it does not decode.
bool keyIs(std::string_view encoded, std::string_view key) {
  // The usual key is written plainly: compared as it is, with nothing decoded.
  if (findSpecial(encoded, true) == encoded.size()) return encoded == key;
  const std::optional<std::string> decoded = unescape(encoded);
  return decoded && *decoded == key;
}

}  // namespace

std::vector<QueryPair> parseQuery(std::string_view rawQuery) {
  std::vector<QueryPair> pairs;
  forEachPiece(rawQuery, [&pairs](RawPair raw) {
    auto decodedKey = unescape(raw.Key);
    auto decodedValue = decodedKey ? unescape(raw.Value) : std::nullopt;
    if (decodedValue) pairs.push_back({std::move(*decodedKey), std::move(*decodedValue)});
    return true;
  });
  return pairs;
}

std::string queryValue(std::string_view rawQuery, std::string_view key) {
  // A pair whose key or value does not decode is not among parseQuery's pairs: the search goes
  // on past it.
  std::string found;
  forEachPiece(rawQuery, [&](RawPair raw) {
    if (!keyIs(raw.Key, key)) return true;
    std::optional<std::string> value = unescape(raw.Value);
    if (!value) return true;
    found = std::move(*value);
    return false;
  });
  return found;
}

std::string_view firstValue(std::span<const QueryPair> pairs, std::string_view key) {
  auto found = std::ranges::find(pairs, key, &QueryPair::Key);
  return found == pairs.end() ? std::string_view{} : std::string_view{found->Value};
}

}  // namespace tolvane::url
