// The DNS layer's limits, in one place.
//
//   if (queriesOnSocket >= dns::limits::kQueriesPerSocket) reopen();
#pragma once

#include <chrono>
#include <cstddef>

namespace tolvane::dns::limits {

// Sockets to name servers open at once, all threads and channels together; a query that would
// need another fails as if the servers refused it. The server keeps a reserve of descriptors
// below its connection cap, of which these are a part.
inline constexpr std::size_t kSockets = 16;
// A thread's UDP sockets are closed and opened anew (a new source port) after this many queries,
// or once they are older than kSocketLifetime, so that an off-path forger cannot learn the port.
inline constexpr std::size_t kQueriesPerSocket = 100;
inline constexpr std::chrono::seconds kSocketLifetime{10};
// EDNS0 payload size offered to servers, so that long answers rarely come truncated (the size
// the DNS flag day of 2020 settled on, which fits unfragmented on common paths).
inline constexpr int kEdnsPayloadBytes = 1232;
// Answers read from a UDP socket in one call, and the room for each: the room the library reads
// one answer into, so that an oversized answer is cut where it would have been.
inline constexpr std::size_t kAnswersPerRead = 8;
inline constexpr std::size_t kAnswerReadBytes = 4096 + 1;

}  // namespace tolvane::dns::limits
