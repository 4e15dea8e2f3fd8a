// The service's metrics: every series registered once at start-up, and the observers that count
// requests and MX lookups into them (relaxed atomic adds, no lock, no allocation).
//
//   ServiceMetrics& m = startMetrics(env);  // before serving; observers installed
//   watchServer(clientServer.get());        // connections and bytes held
//   std::string text = metrics::exposition(m.Registry);
#pragma once

#include "documents/environment.hpp"
#include "platform/http/server.hpp"
#include "platform/metrics/metrics.hpp"

namespace tolvane {

struct ServiceMetrics {
  metrics::Registry Registry;
};

// Builds the registry (once per process; later calls return the same one) and installs the
// request and lookup observers. `env` must outlive the process's serving.
ServiceMetrics& startMetrics(const Environment& env);

// The client server whose connection counts the scrapes read; null before it is destroyed.
void watchServer(const http::Server* server);

// The label a request's reason is counted under: the log line's text for a refusal, "success"
// for 200 and "unavailable" for 503; "other" for a text not known at start-up.
std::string_view reasonLabel(int code, std::string_view logText);

}  // namespace tolvane
