// The shape every endpoint has, and the route table the server dispatches on. The table carries
// one context pointer (the application's settings) that the server hands to every endpoint
// untyped; withContext turns a handler of a typed context into an Endpoint.
//
//   const http::Route routes[] = {{"/config-v1.1.xml", http::withContext<Env, configHandler>}};
//   http::RouteTable table{routes, http::withContext<Env, notFoundHandler>, &env};
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "platform/http/reply_writer.hpp"
#include "platform/http/request.hpp"

namespace tolvane::http {

using Endpoint = boost::asio::awaitable<void> (*)(const void* context, ReplyWriter&,
                                                  const Request&);

struct Route {
  std::string_view Path;  // matched exactly, case significant
  Endpoint Handler;
};

struct RouteTable {
  std::span<const Route> Routes;
  Endpoint Fallback;  // every path no route names
  // Passed to every endpoint; must outlive the server.
  const void* Context = nullptr;
};

// The endpoint for a canonical path.
inline Endpoint findEndpoint(const RouteTable& table, std::string_view path) {
  for (const Route& route : table.Routes) {
    if (route.Path == path) return route.Handler;
  }
  return table.Fallback;
}

// `handler` as an Endpoint of a table whose context is a `Context`.
template <typename Context,
          boost::asio::awaitable<void> (*handler)(const Context&, ReplyWriter&, const Request&)>
boost::asio::awaitable<void> withContext(const void* context, ReplyWriter& w,
                                         const Request& request) {
  return handler(*static_cast<const Context*>(context), w, request);
}

}  // namespace tolvane::http
