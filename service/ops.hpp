// The operations port, apart from the client port and never logged as client requests:
//   /livez    200 while every serving thread of the client server turns, else 503.
//   /readyz   200 when the three templates read and parse, the resolver configuration reads and
//             the service is not stopping; else 503 with the reasons, one a line. The files are
//             looked at once a second at most.
//   /metrics  the Prometheus text exposition.
//   /tls-ask  ?domain=autoconfig.D or autodiscover.D: 200 when D's MX is the provider's, else
//             404; for a TLS front that issues certificates on demand. Answers are kept for a
//             minute and lookups in flight are bounded (503 beyond).
// Each handler costs no MX lookup except /tls-ask's, and none waits on another party.
//
//   Operations ops{.Env = env, .Metrics = startMetrics(env)};
//   http::openServer({.Port = 9090, .Host = "127.0.0.1", .Routes = opsRouteTable(ops)});
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string>
#include <unordered_map>

#include "documents/environment.hpp"
#include "platform/http/endpoint.hpp"
#include "platform/http/server.hpp"
#include "service/metrics.hpp"

namespace tolvane {

// The three templates readiness reads.
inline constexpr std::string_view kTemplateNames[] = {
    "config-v1.1.xml.template", "mobileconfig.xml.template", "autodiscover.xml.template"};

struct TlsAnswer {
  bool Yes = false;
  std::chrono::steady_clock::time_point Until;
};

// Everything the operations handlers share. They all run on the operations server's one thread,
// so the mutable parts need no lock.
struct Operations {
  const Environment& Env;
  ServiceMetrics& Metrics;
  std::atomic<const http::Server*> Client{nullptr};  // the client server, once it is open
  std::atomic<bool> Stopping{false};                 // a stop signal came
  mutable std::chrono::steady_clock::time_point CheckedAt{};
  mutable bool Checked = false;
  mutable std::string FileProblems{};  // the last check's reasons, each ending in a line feed
  mutable std::size_t AskLookups = 0;  // /tls-ask lookups in flight
  mutable std::size_t MostAskLookups = 0;
  mutable std::unordered_map<std::string, TlsAnswer> Answers{};
};

// What makes the service not ready now, one reason a line; empty when it is ready.
std::string readinessProblems(const Operations& ops);

// The domain D a /tls-ask name asks about ("autoconfig.D" or "autodiscover.D", any case, D
// lower-cased); empty when the name has neither form.
std::string askedDomain(std::string_view name);

http::RouteTable opsRouteTable(const Operations& ops);

// The operations whose /tls-ask counts the scrapes show; the first call (never with null)
// registers those series. Null before `ops` is destroyed.
void watchOperations(const Operations* ops);

}  // namespace tolvane
