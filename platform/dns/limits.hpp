// The DNS side's bounds, in one place.
//
//   watch.Inbox.resize(dns::limits::kDatagramBytes);
#pragma once

#include <cstddef>

namespace tolvane::dns::limits {

// One datagram read from a name server's socket: the library's own read size (the largest EDNS
// payload it reads, 4096, and one byte more). A longer datagram is cut, as the library cuts it.
inline constexpr std::size_t kDatagramBytes = 4096 + 1;

}  // namespace tolvane::dns::limits
