// libFuzzer entry for raw MX replies: any bytes give records or nullopt without reading past the
// reply (the input buffer is exactly the reply's size, so ASan sees every stray read); every
// exchange is a dotted name of at most 254 bytes, and ordering keeps the records. The same bytes
// also describe records (split at 0xFF: two bytes of preference, then labels split at "."), which
// are encoded as a well-formed reply that must parse back to exactly those records.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/dns/mx_reply.hpp"

namespace {

using tolvane::dns::MxRecord;

void append16(std::vector<std::uint8_t>& out, std::size_t value) {
  out.push_back(static_cast<std::uint8_t>(value >> 8));
  out.push_back(static_cast<std::uint8_t>(value));
}

// A reply for "example.org. MX" with one answer per name, its owner a pointer to the question.
std::vector<std::uint8_t> encodeReply(const std::vector<std::vector<std::string_view>>& names,
                                      const std::vector<std::uint16_t>& preferences) {
  std::vector<std::uint8_t> out = {0x12, 0x34, 0x81, 0x80, 0, 1};
  append16(out, names.size());
  out.insert(out.end(), {0, 0, 0, 0});
  for (std::string_view label : {"example", "org"}) {
    out.push_back(static_cast<std::uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
  }
  out.insert(out.end(), {0, 0, 15, 0, 1});
  for (std::size_t i = 0; i < names.size(); ++i) {
    std::size_t data = 2 + 1;
    for (std::string_view label : names[i]) data += 1 + label.size();
    out.insert(out.end(), {0xC0, 12, 0, 15, 0, 1, 0, 0, 1, 0});
    append16(out, data);
    append16(out, preferences[i]);
    for (std::string_view label : names[i]) {
      out.push_back(static_cast<std::uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
    }
    out.push_back(0);
  }
  return out;
}

void checkRoundTrip(std::string_view input) {
  std::vector<std::vector<std::string_view>> names;
  std::vector<std::uint16_t> preferences;
  std::vector<MxRecord> expected;
  for (std::size_t at = 0; at < input.size() && names.size() < 100;) {
    std::size_t end = std::min(input.find('\xff', at), input.size());
    std::string_view piece = input.substr(at, end - at);
    at = end + 1;
    if (piece.size() < 2) continue;
    MxRecord record;
    record.Preference = static_cast<std::uint16_t>(static_cast<unsigned char>(piece[0]) << 8 |
                                                   static_cast<unsigned char>(piece[1]));
    std::vector<std::string_view> labels;
    std::string exchange;
    std::size_t wire = 1;
    for (std::size_t from = 2; from < piece.size();) {
      std::size_t stop = std::min(piece.find('.', from), piece.size());
      std::string_view label = piece.substr(from, std::min<std::size_t>(stop - from, 63));
      from = stop + 1;
      if (label.empty() || wire + 1 + label.size() > 255) continue;
      wire += 1 + label.size();
      labels.push_back(label);
      exchange.append(label).push_back('.');
    }
    if (exchange.empty()) exchange.push_back('.');
    record.Exchange = exchange;
    names.push_back(std::move(labels));
    preferences.push_back(record.Preference);
    expected.push_back(std::move(record));
  }
  auto reply = encodeReply(names, preferences);
  auto parsed = tolvane::dns::parseMxReply(reply);
  if (!parsed || *parsed != expected) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace tolvane::dns;
  checkRoundTrip(std::string_view(reinterpret_cast<const char*>(data), size));
  auto records = parseMxReply(std::span<const std::uint8_t>(data, size));
  if (!records) return 0;
  // The smallest MX record: root owner, ten fixed bytes, preference and root exchange.
  if (size < 12 || records->size() > (size - 12) / 14) std::abort();
  for (const MxRecord& record : *records) {
    const std::string_view exchange = record.Exchange;
    if (exchange.empty() || exchange.back() != '.' || exchange.size() > 254) {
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
