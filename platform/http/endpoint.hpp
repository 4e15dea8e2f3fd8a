// The shape every endpoint has, and the route table the server dispatches on.
//
//   const http::Route routes[] = {{"/config-v1.1.xml", configHandler}};
//   http::RouteTable table{routes, throw404};
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "platform/http/reply_writer.hpp"
#include "platform/http/request.hpp"

namespace tolvane::http {

using Endpoint = boost::asio::awaitable<void> (*)(ReplyWriter&, const Request&);

struct Route {
  std::string_view path;  // matched exactly, case significant
  Endpoint endpoint;
};

struct RouteTable {
  std::span<const Route> routes;
  Endpoint fallback;  // every path no route names
};

// The endpoint for a canonical path.
inline Endpoint findEndpoint(const RouteTable& table, std::string_view path) {
  for (const Route& route : table.routes) {
    if (route.path == path) return route.endpoint;
  }
  return table.fallback;
}

}  // namespace tolvane::http
