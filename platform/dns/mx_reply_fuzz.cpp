// libFuzzer entry for raw MX replies: any bytes give records or nullopt without reading past the
// reply (the input buffer is exactly the reply's size, so ASan sees every stray read); every
// exchange is a dotted name of at most 254 bytes, and ordering keeps the records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>

#include "platform/dns/mx_reply.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::dns;
  auto records = parseMxReply(std::span<const std::uint8_t>(data, size));
  if (!records) return 0;
  // The smallest MX record: root owner, ten fixed bytes, preference and root exchange.
  if (size < 12 || records->size() > (size - 12) / 14) std::abort();
  for (const MxRecord& record : *records) {
    if (record.Exchange.empty() || record.Exchange.back() != '.' || record.Exchange.size() > 254) {
      std::abort();
    }
  }

  std::vector<MxRecord> ordered = *records;
  std::minstd_rand generator(size);
  orderByPreference(ordered, generator);
  if (!std::ranges::is_sorted(ordered, {}, &MxRecord::Preference)) std::abort();
  if (!std::ranges::is_permutation(ordered, *records)) std::abort();
  return 0;
}
