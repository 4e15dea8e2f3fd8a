// libFuzzer entry for query strings: decoding never lengthens the text, every pair comes out of
// the input, the first value looked up is one of the pairs' values, and the shortcuts (the lookup
// that decodes only what it needs, decoding in place) agree with the plain forms.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/url/percent.hpp"
#include "platform/url/query.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane;
  std::string_view raw(reinterpret_cast<const char*>(data), size);

  if (auto decoded = url::unescape(raw)) {
    if (decoded->size() > raw.size()) std::abort();
    // Without "%" only "+" changes, byte for byte.
    if (raw.find('%') == std::string_view::npos && decoded->size() != raw.size()) std::abort();
  } else if (raw.find('%') == std::string_view::npos) {
    std::abort();
  }

  auto pairs = url::parseQuery(raw);
  std::size_t total = 0;
  for (const auto& pair : pairs) total += pair.Key.size() + pair.Value.size();
  if (total > raw.size()) std::abort();

  for (std::string_view key : {"emailaddress", "email", ""}) {
    std::string_view value = url::firstValue(pairs, key);
    if (value.empty()) continue;
    bool fromPairs = false;
    for (const auto& pair : pairs) {
      if (pair.Key == key) {
        fromPairs = pair.Value.data() == value.data();
        break;
      }
    }
    if (!fromPairs) std::abort();
  }
  // The lookup that decodes only what it needs agrees with the whole parse.
  for (std::string_view key : {"emailaddress", "email", ""}) {
    if (url::queryValue(raw, key) != url::firstValue(pairs, key)) std::abort();
  }
  // Decoding in place gives what decoding to a copy gives.
  std::string inPlace(raw);
  const auto copied = url::percentDecode(raw, url::Plus::space);
  if (url::percentDecodeInPlace(inPlace, url::Plus::space) != copied.has_value()) std::abort();
  if (copied && inPlace != *copied) std::abort();
  return 0;
}
