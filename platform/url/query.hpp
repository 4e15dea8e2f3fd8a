// Form-encoded query strings: percent-decoding with "+" read as a space, the split into key/value
// pairs, and the lookup of a key's first value.
//
//   auto pairs = url::parseQuery("emailaddress=a%40b.example&x=1");
//   std::string_view v = url::firstValue(pairs, "emailaddress");  // "a@b.example"
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::url {

struct QueryPair {
  std::string Key;
  std::string Value;
};

// Percent-decodes `in`, "+" as a space; nullopt when a "%" is not followed by two hex digits.
std::optional<std::string> unescape(std::string_view in);

// The pairs of a raw query in order: split at "&" or ";", empty pieces skipped, each piece split
// at its first "=" (none: empty value); a pair whose key or value does not decode is dropped.
std::vector<QueryPair> parseQuery(std::string_view rawQuery);

// The first value given for exactly `key` (case significant); empty when there is none.
std::string_view firstValue(std::span<const QueryPair> pairs, std::string_view key);

// firstValue(parseQuery(rawQuery), key), decoding only the keys and the value that matter.
std::string queryValue(std::string_view rawQuery, std::string_view key);

}  // namespace tolvane::url
