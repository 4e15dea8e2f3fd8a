// The MX query message for a name, built here rather than by the DNS library: byte for byte the
// message its ares_query sends (the given id; recursion desired; one question, MX, class IN;
// EDNS0's OPT record when asked for), on the stack instead of in a buffer and a record allocated
// per query. The library sends such a message with the id it carries, so the caller must make
// the id unpredictable: an answer is taken from whoever sends one with the query's id and port.
//
//   if (auto query = dns::encodeMxQuery("example.com", 1232, id)) send(query->Bytes, query->Size);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace tolvane::dns {

struct MxQuery {
  // Bytes left unset: only the first Size are the message, and zeroing all cost more than writing
  // them.
  MxQuery() {}

  // Header, a name of at most 255 bytes, type and class, the OPT record; the first Size bytes
  // are the message.
  std::array<std::uint8_t, 12 + 255 + 4 + 11> Bytes;
  std::size_t Size = 0;
};

// The query for `name` (a final dot allowed) with the id `id`, with an OPT record offering
// `ednsPayload` bytes when that is not 0. Only for names whose labels are 1 to 63 letters, digits, hyphens or underscores,
// at most 253 bytes in all: std::nullopt for any other, which is left to the library (it knows
// its escapes and its refusals).
std::optional<MxQuery> encodeMxQuery(std::string_view name, std::uint16_t ednsPayload,
                                     std::uint16_t id);

}  // namespace tolvane::dns
