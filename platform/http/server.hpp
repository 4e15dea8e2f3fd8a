// The HTTP/1.x server: one listening socket, one io_context per core, each run by exactly one
// thread, and one coroutine per connection that reads requests, dispatches them on the route table
// and writes (or streams) the replies the endpoints write into their ReplyWriter. Connections are
// capped below the descriptor limit.
//
// Threading contract: an accepted connection is bound to one io_context for its whole life, and
// every io_context is run by exactly one thread, so a connection's coroutine (and every endpoint
// it calls, and everything they co_await) never migrates between threads. Code below the
// endpoints may therefore keep per-thread state (the DNS layer keeps a thread_local resolver
// channel) without locks.
//
//   auto opened = http::openServer({.Port = 8080, .Routes = table});
//   if (!opened.Handle) return fail(opened.Error);  // "listen tcp :8080: bind: ..."
//   http::serve(*opened.Handle);                    // blocks until stopped
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/http/endpoint.hpp"
#include "platform/http/forwarded.hpp"
#include "platform/http/limits.hpp"

namespace tolvane::http {

struct ServerSettings {
  std::uint16_t Port = 8080;  // 0: an ephemeral port (tests)
  // An IP address to bind to ("127.0.0.1", "::1"); empty: every address, IPv6 and IPv4.
  std::string Host{};
  RouteTable Routes;
  unsigned Threads = 0;  // 0: one per core the process may use (base::usableCores)
  // Open connections at most; at the cap the longest-idle one is closed to admit a new one.
  // 0: the descriptor limit less limits::kReservedDescriptors.
  std::size_t MaxConnections = 0;
  // Signals that stop the server in order (see stopInOrder), caught from openServer on; a second
  // one while stopping ends the process at once. Empty: signals keep their default action.
  std::vector<int> StopSignals{};
  // Runs once when an orderly stop begins, on a serving thread.
  void (*OnStopping)() = nullptr;
  // How long a stop signal leaves the listener serving as before, after OnStopping has run and
  // before the orderly stop begins: load balancers that still route here meanwhile are served.
  std::chrono::milliseconds DrainDelay{0};
  // Peers whose X-Forwarded-For names the client that requests show as their Peer.
  std::vector<Network> TrustedProxies{};
};

struct Server;
struct ServerDeleter {
  void operator()(Server* server) const;
};
using ServerHandle = std::unique_ptr<Server, ServerDeleter>;

struct OpenedServer {
  ServerHandle Handle;  // null on failure
  std::string Error;    // e.g. "listen tcp :8080: bind: address already in use"
};

// Opens the listening socket (bound and listening on return); does not serve yet.
OpenedServer openServer(const ServerSettings& settings);

// The port the listener is bound to (the ephemeral one when port 0 was asked for).
std::uint16_t boundPort(const Server& server);

// Serves until stop() or an orderly stop ends; the calling thread runs one of the io_contexts.
// Returns the error text when accepting failed for good, else empty.
std::string serve(Server& server);

// Makes serve() return at once, cutting off what is in progress; callable from any thread.
void stop(Server& server);

// What the server holds now, read without a lock from any thread.
struct ServerCounts {
  std::size_t Open = 0;       // connections accepted and not yet closed
  std::uint64_t Evicted = 0;  // idle connections closed to admit new ones, since the start
  std::size_t HeldBytes = 0;  // held for request heads and bodies
};
ServerCounts counts(const Server& server);

// The longest time since one of the serving threads last turned (ran its heartbeat, which it does
// every limits::kHeartbeat while serve() runs); zero before serve().
std::chrono::steady_clock::duration longestSilence(const Server& server);

// Stops in order; callable from any thread. The listener closes at once (new connections are
// refused) and connections waiting for a request are closed; requests in progress finish, each
// within its time limits and all within limits::kStopTimeout, going out with "Connection: close".
// serve() returns once the last connection has closed, or at that bound. With a DrainDelay, all of
// this waits for the delay to pass after OnStopping has run.
void stopInOrder(Server& server);

}  // namespace tolvane::http
