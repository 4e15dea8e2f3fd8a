// One connection's life inside the server: reading requests (head, body, dropping an unread
// body), handing them to admission and the endpoints, and writing (or streaming) the replies.
// Internal to the server; the listener spawns runConnection for every accepted socket.
//
//   asio::co_spawn(context, runConnection(std::move(socket), routes, idle, counts, false), ...);
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>

#include "platform/http/endpoint.hpp"
#include "platform/http/forwarded.hpp"

namespace tolvane::http {

// A connection waiting for the first byte of its next request, which the server may close to
// admit a new one. The entry lives in the waiting connection's own frame, so joining the list
// allocates nothing; it leaves the list by itself when destroyed, as a frame torn down with its
// context is.
struct IdleEntry {
  std::chrono::steady_clock::time_point Since;
  boost::asio::ip::tcp::socket* Socket = nullptr;
  bool* Evicted = nullptr;
  boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>
      Hook{};
};

using IdleList = boost::intrusive::list<
    IdleEntry,
    boost::intrusive::member_hook<IdleEntry, decltype(IdleEntry::Hook), &IdleEntry::Hook>,
    boost::intrusive::constant_time_size<false>>;

// The idle connections of one io_context, longest-idle first. The list is touched only on that
// context's thread; the acceptor reads the two atomics to choose where to make room.
struct IdleConnections {
  IdleList Waiting;
  std::size_t Size = 0;  // of Waiting, which does not count its entries itself
  std::atomic<std::size_t> Count{0};
  // When the front entry began to wait (steady clock ticks); the maximum when none waits.
  std::atomic<std::int64_t> OldestSince{std::numeric_limits<std::int64_t>::max()};
};

// The server's connection counts, shared by the acceptor and every connection.
struct ConnectionCounts {
  std::atomic<std::size_t> Open{0};       // accepted and not yet closed
  std::atomic<std::size_t> Evicting{0};   // admitted at the cap, their eviction not yet done
  std::atomic<bool> Stopping{false};      // an orderly stop has begun: no request after the current
  std::atomic<std::size_t> Held{0};       // bytes held for request heads and bodies
  std::atomic<std::uint64_t> Evicted{0};  // idle connections closed to admit others, in all
  // When an orderly stop cuts off what is left (steady clock ticks); the maximum until one begins.
  std::atomic<std::int64_t> CutAt{std::numeric_limits<std::int64_t>::max()};
  // The stop's bound has passed: a request torn down from now on was cut off, and says so.
  std::atomic<bool> CuttingOff{false};
  // The connection cap, fixed before the first accept.
  std::size_t Cap = std::numeric_limits<std::size_t>::max();
};

// Wakes the connections of one context that wait for a request while the server stops: each
// closes unless the next request has already begun to arrive. Call on that context's thread.
void endIdleWaits(IdleConnections& idle);

// Serves requests on `socket` until it closes, then decrements counts.Open. With `evictFirst`
// (counted in counts.Evicting), the longest-idle connection of the same context is closed first
// to make room, unless connections closed meanwhile left room under counts.Cap. A peer inside
// `trustedProxies` has its requests' X-Forwarded-For read for the client's address.
boost::asio::awaitable<void> runConnection(boost::asio::ip::tcp::socket socket,
                                           const RouteTable& routes, IdleConnections& idle,
                                           ConnectionCounts& counts, bool evictFirst,
                                           std::span<const Network> trustedProxies = {});

}  // namespace tolvane::http
