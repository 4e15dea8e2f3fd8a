#include "platform/dns/mx_query.hpp"

#include <algorithm>
#include <iterator>

#include "platform/base/ascii.hpp"
#include "platform/dns/wire.hpp"

namespace tolvane::dns {

namespace {

constexpr std::size_t kMaxNameLength = 253;
constexpr std::size_t kMaxLabelLength = 63;
constexpr std::uint16_t kTypeOpt = 41;

std::uint8_t* put16(std::uint8_t* to, std::uint16_t value) {
  *to++ = static_cast<std::uint8_t>(value >> 8);
  *to++ = static_cast<std::uint8_t>(value & 0xFF);
  return to;
}

}  // namespace

std::optional<MxQuery> encodeMxQuery(std::string_view name, std::uint16_t ednsPayload) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > kMaxNameLength) return std::nullopt;

  std::optional<MxQuery> query(std::in_place);
  // Written through a local pointer: stores of bytes may alias a member, which the compiler would
  // then read again after every byte.
  std::uint8_t* const begin = query->Bytes.data();
  std::uint8_t* to = begin;
  // Id 0; flags: recursion desired; one question; one additional record: the OPT record.
  const std::uint8_t header[wire::kHeaderBytes] = {
      0, 0, 0x01, 0, 0, 1, 0, 0, 0, 0, 0, static_cast<std::uint8_t>(ednsPayload != 0 ? 1 : 0)};
  to = std::copy(std::begin(header), std::end(header), to);

  std::uint8_t* lengthAt = to++;
  for (char c : name) {
    if (c == '.') {
      const auto length = static_cast<std::size_t>(to - lengthAt - 1);
      if (length == 0) return std::nullopt;
      *lengthAt = static_cast<std::uint8_t>(length);
      lengthAt = to++;
      continue;
    }
    if (!base::isAlpha(c) && !base::isDigit(c) && c != '-' && c != '_') return std::nullopt;
    if (static_cast<std::size_t>(to - lengthAt - 1) == kMaxLabelLength) return std::nullopt;
    *to++ = static_cast<std::uint8_t>(c);
  }
  const auto length = static_cast<std::size_t>(to - lengthAt - 1);
  if (length == 0) return std::nullopt;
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
  query->Size = static_cast<std::size_t>(to - begin);
  return query;
}

}  // namespace tolvane::dns
