// The HTTP server's limits and time limits, in one place: the connection's (reads, buffers, time
// limits, the linger before closing) and the listener's (connection cap, accept retries, the
// orderly stop); apart from the server so that code without sockets (the head parser, its fuzz
// target) shares them.
//
//   if (headBytes > http::limits::kHeadBytes) return tooLarge;
//   limitAfter(connection, http::limits::kHeadTimeout);
#pragma once

#include <chrono>
#include <cstddef>

namespace tolvane::http {

// The server's limits, in one place.
namespace limits {
// Request line and header fields together, the blank line included; beyond it: 431. One field
// may take all of it. A chunked body's trailer block has the same bound.
inline constexpr std::size_t kHeadBytes = (1u << 20) + 4096;
// A chunk-size line of a chunked body, extensions included; beyond it the connection ends.
inline constexpr std::size_t kChunkLineBytes = 4096;
// Bytes asked of the socket by one read while a request is read.
inline constexpr std::size_t kReadBytes = 64 * 1024;
// Bytes asked of the socket by the first read of an idle connection (and by each read of a closing
// one that lingers); small, so idle connections stay small.
inline constexpr std::size_t kFirstReadBytes = 1024;
// A connection's read buffer grown beyond this by a large request is given back after it.
inline constexpr std::size_t kKeptBufferBytes = 4096;
// An unread request body up to this size is read and dropped so the connection can be reused.
inline constexpr std::size_t kDrainBytes = 256 * 1024;
// Reply bytes held for one client past the first 2048: a renderer waits for the client to take
// them before it writes more.
inline constexpr std::size_t kReplyBufferBytes = 64 * 1024;
// Bytes held for request heads and bodies across all connections; a connection whose request
// would pass it gets 503 and closes.
inline constexpr std::size_t kHeldBytes = std::size_t{256} << 20;
// The kernel's receive buffer of every accepted connection (set on the listening socket, which
// they inherit; the kernel doubles it for its own bookkeeping, so a connection parks at most
// twice this). Without it the kernel grows the buffer to megabytes for a client that pipelines
// bytes the server does not read yet, memory outside kHeldBytes.
inline constexpr int kReceiveBufferBytes = 32 * 1024;
// Descriptors kept free for what requests open (log sockets, template files, DNS sockets):
// connections are capped this far below the descriptor limit.
inline constexpr std::size_t kReservedDescriptors = 64;
// From a request's first byte to the end of its header block.
inline constexpr std::chrono::seconds kHeadTimeout{10};
// Waiting for the first byte of a request, the first one included.
inline constexpr std::chrono::seconds kIdleTimeout{60};
// Reading a request body.
inline constexpr std::chrono::seconds kBodyTimeout{30};
// Writing one reply, all its pieces together.
inline constexpr std::chrono::seconds kWriteTimeout{30};
// From a stop signal until the server has stopped: requests in flight finish within their own
// time limits, but all of them within this; whatever is still open then is cut off.
inline constexpr std::chrono::seconds kStopTimeout{5};
// TCP keep-alive: idle time before the first probe and between probes.
inline constexpr int kKeepAliveSeconds = 15;
// How long, and up to how many bytes, a closing connection keeps reading (and dropping) what the
// client still sends, so that the reply is not destroyed by a reset.
inline constexpr std::chrono::milliseconds kLingerTime{500};
inline constexpr std::size_t kLingerBytes = 256 * 1024;
// Retrying after a failed accept: the first delay, doubled on each failure up to the last.
inline constexpr std::chrono::milliseconds kFirstAcceptDelay{5};
inline constexpr std::chrono::milliseconds kMaxAcceptDelay{1000};
// How often a server at its connection cap with no idle connection looks again.
inline constexpr std::chrono::milliseconds kFullRecheck{20};
// Connections admitted at the cap whose eviction has not run yet, at most: each holds a
// descriptor beyond the cap until it has run, taken from the reserve. At that many, the listener
// looks again after kEvictingRecheck.
inline constexpr std::size_t kMaxEvicting = 8;
inline constexpr std::chrono::milliseconds kEvictingRecheck{1};
// How often each serving thread marks that it still turns, for liveness checks.
inline constexpr std::chrono::milliseconds kHeartbeat{1000};
// X-Forwarded-For: field lines kept of one request, and addresses walked through from the
// right; a request with more is taken as it comes, from its peer.
inline constexpr std::size_t kForwardedFields = 8;
inline constexpr std::size_t kForwardedHops = 32;
// How often an orderly stop looks whether the last connection has closed.
inline constexpr std::chrono::milliseconds kStopRecheck{10};
}  // namespace limits

}  // namespace tolvane::http
