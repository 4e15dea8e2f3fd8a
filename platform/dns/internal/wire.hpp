// Fixed numbers of the DNS message format (RFC 1035) that the MX query and the MX answer's parse
// share.
//
//   if (reply.size() < dns::wire::kHeaderBytes) return std::nullopt;
#pragma once

#include <cstddef>
#include <cstdint>

namespace tolvane::dns::wire {

inline constexpr std::size_t kHeaderBytes = 12;
inline constexpr std::uint16_t kTypeMx = 15;
inline constexpr std::uint16_t kClassIn = 1;

}  // namespace tolvane::dns::wire
