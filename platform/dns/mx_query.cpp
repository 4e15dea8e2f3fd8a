#include "platform/dns/internal/mx_query.hpp"

#include <algorithm>
#include <iterator>

#include "platform/base/ascii.hpp"
#include "platform/dns/internal/wire.hpp"

namespace tolvane::dns {

namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
constexpr std::uint16_t kTypeOpt = 41;

// Looked up in a table: every query's name is encoded byte by byte.
constexpr auto kLabelBytes = base::byteTable(
    [](char c) { return base::isAlpha(c) || base::isDigit(c) || c == '-' || c == '_'; });

std::uint8_t* put16(std::uint8_t* to, std::uint16_t value) {
  *to++ = static_cast<std::uint8_t>(value >> 8);
  *to++ = static_cast<std::uint8_t>(value & 0xFF);
  return to;
}

// Writes the query from `begin` on; its size, or 0 for a name left to the library. `begin` has
// room for any name of at most kMaxNameLength bytes, whatever its labels.
std::size_t encodeInto(std::string_view name, std::uint16_t ednsPayload, std::uint16_t id,
                       std::uint8_t* begin) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxNameLength) return 0;

  std::uint8_t* to = begin;
  // The id; flags: recursion desired; one question; one additional record: the OPT record.
  const auto high = static_cast<std::uint8_t>(id >> 8);
  const auto low = static_cast<std::uint8_t>(id & 0xFF);
  const std::uint8_t additional = ednsPayload != 0 ? 1 : 0;
  const std::uint8_t header[wire::kHeaderBytes] = {high, low, 0x01, 0, 0, 1,
                                                   0,    0,   0,    0, 0, additional};
  to = std::copy(std::begin(header), std::end(header), to);

  // A label's length is checked at its end: the name's bound alone keeps the writes in the buffer.
  std::uint8_t* lengthAt = to++;
  for (char c : name) {
    const auto b = static_cast<unsigned char>(c);
    if (kLabelBytes[b]) {
      *to++ = b;
      continue;
    }
    // "." is not a label byte: it is looked for only among those.
    if (b != '.') return 0;
    const auto length = static_cast<std::size_t>(to - lengthAt - 1);
    if (length == 0 || length > kMaxLabelLength) return 0;
    *lengthAt = static_cast<std::uint8_t>(length);
    lengthAt = to++;
  }
  const auto length = static_cast<std::size_t>(to - lengthAt - 1);
  if (length == 0 || length > kMaxLabelLength) return 0;
  *lengthAt = static_cast<std::uint8_t>(length);
  *to++ = 0;  // the root

  to = put16(to, wire::kTypeMx);
  to = put16(to, wire::kClassIn);
  if (ednsPayload != 0) {
    *to++ = 0;  // the root's name
    to = put16(to, kTypeOpt);
    to = put16(to, ednsPayload);               // the class carries the payload size
    to = std::fill_n(to, 6, std::uint8_t{0});  // extended code, version, flags, data length
  }
  return static_cast<std::size_t>(to - begin);
}

}  // namespace

std::optional<MxQuery> encodeMxQuery(std::string_view name, std::uint16_t ednsPayload,
                                     std::uint16_t id) {
  // One object returned on every path, so that it is built in the caller's place, not copied.
  std::optional<MxQuery> query(std::in_place);
  query->Size = encodeInto(name, ednsPayload, id, query->Bytes.data());
  if (query->Size == 0) query.reset();
  return query;
}

}  // namespace tolvane::dns
