// The route table: the exact paths the service answers and the catch-all `throw404` for the rest,
// every endpoint bound to the environment start-up built, and each one's outcome reported (its
// error reply and log line written) by withOutcome.
//
//   auto opened = http::openServer({.Port = 8080, .Routes = routeTable(env)});
//   // "/mail/config-v1.1.xml" -> configHandler, "/nope" -> throw404
#pragma once

#include "documents/environment.hpp"
#include "platform/http/endpoint.hpp"
#include "requestlog/outcome.hpp"

namespace tolvane {

// The five paths bound to endpoints (six with env.DomainLookups: the well-known path of the
// account configuration), matched exactly and case-sensitively, and `throw404` for every other
// path; each endpoint gets `env`, which must outlive the server.
http::RouteTable routeTable(const Environment& env);

// 404 "Not Found", logged as a probe.
Outcome throw404(const Environment& env, http::ReplyWriter& w, const http::Request& request);

}  // namespace tolvane
