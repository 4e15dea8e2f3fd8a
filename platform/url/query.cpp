#include "platform/url/query.hpp"

#include <algorithm>

namespace tolvane::url {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<std::string> unescape(std::string_view in) {
  std::string out;
  // Decoding never lengthens the text: one allocation at most.
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    std::size_t special = in.find_first_of("%+", i);
    if (special == std::string_view::npos) {
      out.append(in.substr(i));
      break;
    }
    out.append(in.substr(i, special - i));
    if (in[special] == '+') {
      out.push_back(' ');
      i = special + 1;
      continue;
    }
    if (special + 2 >= in.size()) return std::nullopt;
    int high = hexValue(in[special + 1]);
    int low = hexValue(in[special + 2]);
    if (high < 0 || low < 0) return std::nullopt;
    out.push_back(static_cast<char>(high * 16 + low));
    i = special + 3;
  }
  return out;
}

std::vector<QueryPair> parseQuery(std::string_view rawQuery) {
  std::vector<QueryPair> pairs;
  std::size_t pos = 0;
  while (pos <= rawQuery.size()) {
    std::size_t end = rawQuery.find_first_of("&;", pos);
    if (end == std::string_view::npos) end = rawQuery.size();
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
