#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <limits>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/cores.hpp"
#include "platform/base/diagnostic.hpp"
#include "platform/base/errno_text.hpp"
#include "platform/http/internal/connection.hpp"
#include "platform/http/limits.hpp"
#include "platform/http/server.hpp"

namespace tolvane::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
constexpr auto kTuple = asio::as_tuple(use_awaitable);

struct Server {
  ServerSettings Settings;
  // Declared before the acceptor: the acceptor (on contexts[0]) must go first.
  std::vector<std::unique_ptr<asio::io_context>> Contexts{};
  // One per context, same index; outlive the connections that point into them.
  std::vector<std::unique_ptr<IdleConnections>> Idle{};
  std::optional<tcp::acceptor> Acceptor{};
  std::optional<asio::signal_set> Signals{};  // on contexts[0]; absent without StopSignals
  std::string Address{};  // "[::]:8080" or "0.0.0.0:8080", for accept diagnostics
  std::string Failure{};
  std::size_t MaxConnections = 0;
  ConnectionCounts Counts{};
  // One per context, same index: when its heartbeat last ran (steady clock ticks; 0 before).
  std::unique_ptr<std::atomic<std::int64_t>[]> LastTurn {};
  // A stop signal came (or stopInOrder was called); the orderly stop follows the drain delay.
  std::atomic<bool> StopAnnounced{false};
  std::optional<asio::steady_timer> DrainTimer{};  // on contexts[0]
};

void ServerDeleter::operator()(Server* server) const {
  // The contexts go first (the acceptor, the signals and the drain timer, which live on the first,
  // before them), while the counts that the connections torn down with them read are still there.
  server->DrainTimer.reset();
  server->Signals.reset();
  server->Acceptor.reset();
  server->Contexts.clear();
  delete server;
}

namespace {

bool temporaryAcceptError(const boost::system::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  switch (ec.value()) {
    case EMFILE:
    case ENFILE:
    case ENOBUFS:
    case ENOMEM:
    case ECONNABORTED:
    case ECONNRESET:
    case EINTR:
    case EAGAIN:
    case EPROTO:
    case EPERM:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETDOWN:
    case ENONET:
    case EOPNOTSUPP:
      return true;
    default:
      return false;
  }
}

std::string formatDelay(std::chrono::milliseconds delay) {
  if (delay >= std::chrono::seconds(1) && delay.count() % 1000 == 0) {
    return std::to_string(delay.count() / 1000) + "s";
  }
  return std::to_string(delay.count()) + "ms";
}

// The connection cap: the descriptor limit less a reserve for what requests open.
std::size_t connectionCap(std::size_t asked) {
  if (asked != 0) return asked;
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
    return std::numeric_limits<std::size_t>::max();
  }
  const auto descriptors = static_cast<std::size_t>(limit.rlim_cur);
  if (descriptors > 2 * limits::kReservedDescriptors) {
    return descriptors - limits::kReservedDescriptors;
  }
  return std::max<std::size_t>(descriptors / 2, 1);
}

// The context whose longest-idle connection has waited longest, or nullopt when none waits.
std::optional<std::size_t> contextWithOldestIdle(const Server& server) {
  std::optional<std::size_t> best;
  std::int64_t oldest = std::numeric_limits<std::int64_t>::max();
  for (std::size_t i = 0; i < server.Idle.size(); ++i) {
    const IdleConnections& idle = *server.Idle[i];
    if (idle.Count.load(std::memory_order_relaxed) == 0) continue;
    std::int64_t since = idle.OldestSince.load(std::memory_order_relaxed);
    if (!best || since < oldest) {
      best = i;
      oldest = since;
    }
  }
  return best;
}

awaitable<void> acceptLoop(Server& server) {
  std::size_t next = 0;
  std::chrono::milliseconds delay{0};
  for (;;) {
    if (server.Counts.Stopping.load(std::memory_order_relaxed)) co_return;
    // At the cap, a new connection is admitted only by closing an idle one on the context it
    // joins; with none idle, it waits in the listen queue.
    std::size_t target = next;
    bool evictFirst = false;
    if (server.Counts.Open.load(std::memory_order_relaxed) >= server.MaxConnections) {
      auto roomy = contextWithOldestIdle(server);
      const bool tooMany =
          server.Counts.Evicting.load(std::memory_order_relaxed) >= limits::kMaxEvicting;
      if (!roomy || tooMany) {
        asio::steady_timer timer(co_await asio::this_coro::executor,
                                 tooMany ? limits::kEvictingRecheck : limits::kFullRecheck);
        co_await timer.async_wait(kTuple);
        continue;
      }
      target = *roomy;
      evictFirst = true;
    }
    auto [ec, socket] = co_await server.Acceptor->async_accept(*server.Contexts[target], kTuple);
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) {
      std::string what =
          "accept tcp " + server.Address + ": accept4: " + base::errnoText(ec.value());
      if (!temporaryAcceptError(ec)) {
        server.Failure = what;
        co_return;
      }
      delay = delay.count() == 0 ? limits::kFirstAcceptDelay
                                 : std::min(delay * 2, limits::kMaxAcceptDelay);
      base::diagnostic("http: accept error: " + what + "; retrying in " + formatDelay(delay));
      asio::steady_timer timer(co_await asio::this_coro::executor, delay);
      co_await timer.async_wait(kTuple);
      continue;
    }
    delay = std::chrono::milliseconds{0};
    if (!evictFirst) next = (next + 1) % server.Contexts.size();
    server.Counts.Open.fetch_add(1, std::memory_order_relaxed);
    if (evictFirst) server.Counts.Evicting.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(*server.Contexts[target],
                   runConnection(std::move(socket), server.Settings.Routes, *server.Idle[target],
                                 server.Counts, evictFirst, server.Settings.TrustedProxies),
                   [](std::exception_ptr failure) {
                     if (!failure) return;
                     try {
                       std::rethrow_exception(failure);
                     } catch (const std::exception& e) {
                       base::diagnostic(std::string("http: connection failed: ") + e.what());
                     } catch (...) {
                       base::diagnostic("http: connection failed");
                     }
                   });
  }
}

// Opens, configures, binds and listens; the failing call's name and error on failure.
std::optional<std::pair<std::string_view, boost::system::error_code>> openAcceptor(
    tcp::acceptor& acceptor, bool v6, std::uint16_t port,
    const std::optional<asio::ip::address>& host) {
  boost::system::error_code ec;
  acceptor.open(v6 ? tcp::v6() : tcp::v4(), ec);
  if (ec) return std::pair{std::string_view("socket"), ec};
  if (v6 && !host) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) return std::pair{std::string_view("setsockopt"), ec};
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (ec) return std::pair{std::string_view("setsockopt"), ec};
  // Before listen, so that the window the handshakes offer fits it too.
  acceptor.set_option(asio::socket_base::receive_buffer_size(limits::kReceiveBufferBytes), ec);
  if (ec) return std::pair{std::string_view("setsockopt"), ec};
  acceptor.bind(tcp::endpoint(host ? *host
                              : v6 ? asio::ip::address(asio::ip::address_v6::any())
                                   : asio::ip::address(asio::ip::address_v4::any()),
                              port),
                ec);
  if (ec) return std::pair{std::string_view("bind"), ec};
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return std::pair{std::string_view("listen"), ec};
  return std::nullopt;
}

}  // namespace

OpenedServer openServer(const ServerSettings& settings) {
  ServerHandle server(new Server{.Settings = settings});
  const unsigned threads = settings.Threads != 0 ? settings.Threads : base::usableCores();
  for (unsigned i = 0; i < threads; ++i) {
    // Concurrency hint 1: each context is run by exactly one thread.
    server->Contexts.push_back(std::make_unique<asio::io_context>(1));
    server->Idle.push_back(std::make_unique<IdleConnections>());
  }
  server->LastTurn = std::make_unique<std::atomic<std::int64_t>[]>(threads);
  server->MaxConnections = connectionCap(settings.MaxConnections);
  server->Counts.Cap = server->MaxConnections;
  if (!settings.StopSignals.empty()) {
    // Caught from here on, before the port is seen open: a signal that comes before serve() is
    // kept until it runs.
    auto& signals = server->Signals.emplace(*server->Contexts[0]);
    for (int number : settings.StopSignals) signals.add(number);
  }
  const std::string shown =
      (settings.Host.find(':') != std::string::npos ? "[" + settings.Host + "]" : settings.Host) +
      ":" + std::to_string(settings.Port);
  std::optional<asio::ip::address> host;
  if (!settings.Host.empty()) {
    boost::system::error_code bad;
    host = asio::ip::make_address(settings.Host, bad);
    if (bad) return {nullptr, "listen tcp " + shown + ": not an IP address"};
  }
  tcp::acceptor& acceptor = server->Acceptor.emplace(*server->Contexts[0]);
  bool v6 = host ? host->is_v6() : true;
  auto failed = openAcceptor(acceptor, v6, settings.Port, host);
  // No IPv6 on this system: listen on IPv4 alone.
  if (!host && failed &&
      (failed->second.value() == EAFNOSUPPORT ||
       (failed->first == "bind" && failed->second.value() == EADDRNOTAVAIL))) {
    boost::system::error_code ignored;
    acceptor.close(ignored);
    v6 = false;
    failed = openAcceptor(acceptor, false, settings.Port, host);
  }
  if (failed) {
    return {nullptr, "listen tcp " + shown + ": " + std::string(failed->first) + ": " +
                         base::errnoText(failed->second.value())};
  }
  server->Address =
      host ? (v6 ? "[" + settings.Host + "]:" : settings.Host + ":") : (v6 ? "[::]:" : "0.0.0.0:");
  server->Address += std::to_string(boundPort(*server));
  return {std::move(server), {}};
}

std::uint16_t boundPort(const Server& server) {
  boost::system::error_code ec;
  return server.Acceptor->local_endpoint(ec).port();
}

namespace {

// Runs a context until it is stopped. An exception escaping a handler is reported and the context
// run again: one bad connection must not take the server down.
void runContext(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      base::diagnostic(std::string("http: handler failed: ") + e.what());
    } catch (...) {
      base::diagnostic("http: handler failed");
    }
  }
}

// Waits until no connection is open or the stop's bound has passed, then stops the server; what
// is torn down after the bound says it was cut off.
awaitable<void> finishStop(Server& server, std::chrono::steady_clock::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (server.Counts.Open.load(std::memory_order_relaxed) > 0 &&
         std::chrono::steady_clock::now() < deadline) {
    timer.expires_after(std::min<std::chrono::steady_clock::duration>(
        limits::kStopRecheck, deadline - std::chrono::steady_clock::now()));
    co_await timer.async_wait(kTuple);
  }
  if (server.Counts.Open.load(std::memory_order_relaxed) > 0) {
    server.Counts.CuttingOff.store(true, std::memory_order_relaxed);
  }
  stop(server);
}

// Begins an orderly stop; runs on contexts[0], where the acceptor lives.
void beginStop(Server& server) {
  if (server.Counts.Stopping.exchange(true)) return;
  // Published before anything else of the stop: a request's log line gives up waiting in time
  // for its reply to go out before the bound.
  const auto deadline = std::chrono::steady_clock::now() + limits::kStopTimeout;
  server.Counts.CutAt.store(deadline.time_since_epoch().count(), std::memory_order_relaxed);
  // The accept loop ends with operation_aborted; connections still in the listen queue are reset.
  boost::system::error_code ignored;
  server.Acceptor->close(ignored);
  for (std::size_t i = 0; i < server.Contexts.size(); ++i) {
    asio::post(*server.Contexts[i], [&idle = *server.Idle[i]] { endIdleWaits(idle); });
  }
  asio::co_spawn(*server.Contexts[0], finishStop(server, deadline),
                 [&server](std::exception_ptr failure) {
                   if (failure) stop(server);
                 });
}

// The first step of a stop: OnStopping runs at once (readiness probes fail from now on), and the
// listener serves as before for the drain delay, so that new connections a load balancer still
// routes here are not refused; then the orderly stop. Runs on contexts[0].
void drainThenStop(Server& server) {
  if (server.StopAnnounced.exchange(true)) return;
  if (server.Settings.OnStopping) server.Settings.OnStopping();
  if (server.Settings.DrainDelay.count() <= 0) {
    beginStop(server);
    return;
  }
  auto& timer = server.DrainTimer.emplace(*server.Contexts[0], server.Settings.DrainDelay);
  timer.async_wait([&server](const boost::system::error_code&) { beginStop(server); });
}

// Marks, every limits::kHeartbeat, that this context's thread still turns.
awaitable<void> heartbeat(std::atomic<std::int64_t>& lastTurn) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    lastTurn.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                   std::memory_order_relaxed);
    timer.expires_after(limits::kHeartbeat);
    co_await timer.async_wait(kTuple);
  }
}

// Ends the process at once, as the signal's default action would. The kernel drops a
// default-action signal a process sends to itself when it is a namespace's PID 1, hence the exit
// after it.
[[noreturn]] void endNow(int number) {
  std::signal(number, SIG_DFL);
  std::raise(number);
  std::_Exit(128 + number);
}

// The first stop signal stops the server in order, a second ends the process.
void awaitStopSignal(Server& server) {
  server.Signals->async_wait([&server](const boost::system::error_code& ec, int number) {
    if (ec) return;
    if (server.StopAnnounced.load(std::memory_order_relaxed)) endNow(number);
    drainThenStop(server);
    awaitStopSignal(server);
  });
}

}  // namespace

std::string serve(Server& server) {
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<Guard> guards;
  for (auto& context : server.Contexts) guards.emplace_back(context->get_executor());
  asio::co_spawn(*server.Contexts[0], acceptLoop(server), [&server](std::exception_ptr failure) {
    if (failure) {
      try {
        std::rethrow_exception(failure);
      } catch (const std::exception& e) {
        server.Failure = std::string("accept: ") + e.what();
      } catch (...) {
        server.Failure = "accept: unknown failure";
      }
    }
    // The accept loop ends for good on a failure, or when an orderly stop closed the acceptor
    // (which then stops the server itself).
    if (!server.Counts.Stopping.load(std::memory_order_relaxed)) stop(server);
  });
  if (server.Signals) awaitStopSignal(server);
  for (std::size_t i = 0; i < server.Contexts.size(); ++i) {
    asio::co_spawn(*server.Contexts[i], heartbeat(server.LastTurn[i]), asio::detached);
  }
  std::vector<std::thread> threads;
  for (std::size_t i = 1; i < server.Contexts.size(); ++i) {
    threads.emplace_back([&context = *server.Contexts[i]] { runContext(context); });
  }
  runContext(*server.Contexts[0]);
  stop(server);
  for (auto& thread : threads) thread.join();
  return server.Failure;
}

void stop(Server& server) {
  for (auto& context : server.Contexts) context->stop();
}

void stopInOrder(Server& server) {
  asio::post(*server.Contexts[0], [&server] { drainThenStop(server); });
}

ServerCounts counts(const Server& server) {
  return {.Open = server.Counts.Open.load(std::memory_order_relaxed),
          .Evicted = server.Counts.Evicted.load(std::memory_order_relaxed),
          .HeldBytes = server.Counts.Held.load(std::memory_order_relaxed)};
}

std::chrono::steady_clock::duration longestSilence(const Server& server) {
  const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
  std::int64_t longest = 0;
  for (std::size_t i = 0; i < server.Contexts.size(); ++i) {
    const std::int64_t last = server.LastTurn[i].load(std::memory_order_relaxed);
    if (last != 0) longest = std::max(longest, now - last);
  }
  return std::chrono::steady_clock::duration(longest);
}

}  // namespace tolvane::http
