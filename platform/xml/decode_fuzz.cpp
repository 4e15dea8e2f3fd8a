// libFuzzer entry: any bytes through the decoder must end in a result or an error text, and an
// accepted document must have the asked-for root.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/xml/decode.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const std::vector<tolvane::xml::Path> paths = {
      {}, {"Request"}, {"Request", "EMailAddress"}, {"Request", "AcceptableResponseSchema"}};
  std::string_view document(reinterpret_cast<const char*>(data), size);
  tolvane::xml::Decoded got = tolvane::xml::decode(document, "Autodiscover", paths);
  if (got.Error.empty() && (got.Root.Local != "Autodiscover" || got.Texts.size() != paths.size())) {
    std::abort();
  }
  return 0;
}
