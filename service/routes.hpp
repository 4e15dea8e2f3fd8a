// The route table: the exact paths the service answers and the catch-all `throw404` for the rest.
//
//   auto opened = http::openServer({.port = 8080, .routes = routeTable()});
//   // "/mail/config-v1.1.xml" -> configHandler, "/nope" -> throw404
#pragma once

#include <boost/asio/awaitable.hpp>
#include <span>
#include <string_view>

#include "platform/http/endpoint.hpp"

namespace tolvane {

// The paths bound to endpoints, matched exactly and case-sensitively.
std::span<const http::Route> routes();

// The routes plus `throw404` for every other path.
http::RouteTable routeTable();

// Answers 404 "Not Found" and logs the request as a probe.
boost::asio::awaitable<void> throw404(http::ReplyWriter& w, const http::Request& request);

// The same with the log socket paths as a seam for tests.
boost::asio::awaitable<void> throw404(http::ReplyWriter& w, const http::Request& request,
                                      std::span<const std::string_view> logSocketPaths);

}  // namespace tolvane
