#include "platform/dns/mx_query.hpp"

#include "platform/base/ascii.hpp"

namespace tolvane::dns {

namespace {

constexpr std::size_t kHeaderBytes = 12;
constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
constexpr std::uint16_t kTypeMx = 15;
constexpr std::uint16_t kClassIn = 1;
constexpr std::uint16_t kTypeOpt = 41;

void put16(MxQuery& query, std::uint16_t value) {
  query.Bytes[query.Size++] = static_cast<std::uint8_t>(value >> 8);
  query.Bytes[query.Size++] = static_cast<std::uint8_t>(value & 0xFF);
}

}  // namespace

std::optional<MxQuery> encodeMxQuery(std::string_view name, std::uint16_t ednsPayload) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxNameLength) return std::nullopt;

  MxQuery query;
  // Id 0; flags: recursion desired; one question; one additional record: the OPT record.
  query.Bytes[2] = 0x01;
  query.Bytes[5] = 1;
  query.Bytes[11] = ednsPayload != 0 ? 1 : 0;
  query.Size = kHeaderBytes;

  std::size_t lengthAt = query.Size++;
  for (char c : name) {
    if (c == '.') {
      const std::size_t length = query.Size - lengthAt - 1;
      if (length == 0) return std::nullopt;
      query.Bytes[lengthAt] = static_cast<std::uint8_t>(length);
      lengthAt = query.Size++;
      continue;
    }
    if (!base::isAlpha(c) && !base::isDigit(c) && c != '-' && c != '_') return std::nullopt;
    if (query.Size - lengthAt - 1 == kMaxLabelLength) return std::nullopt;
    query.Bytes[query.Size++] = static_cast<std::uint8_t>(c);
  }
  const std::size_t length = query.Size - lengthAt - 1;
  if (length == 0) return std::nullopt;
  query.Bytes[lengthAt] = static_cast<std::uint8_t>(length);
  query.Bytes[query.Size++] = 0;  // the root

  put16(query, kTypeMx);
  put16(query, kClassIn);
  if (ednsPayload != 0) {
    query.Bytes[query.Size++] = 0;  // the root's name
    put16(query, kTypeOpt);
    put16(query, ednsPayload);  // the class carries the payload size
    query.Size += 6;            // extended code, version, flags, data length: all 0
  }
  return query;
}

}  // namespace tolvane::dns
