// The request as an endpoint sees it: plain views into the connection's buffers, valid for the
// duration of the endpoint call.
//
//   http::Request r{.Method = "GET", .Target = "/x?a=b", .Path = "/x", .RawQuery = "a=b",
//                   .Host = "example.com", .Peer = "192.0.2.1:5678"};
//   co_await http::findEndpoint(table, r.Path)(table.Context, writer, r);
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>

namespace tolvane::http {

// Outcome of reading a request body: the bytes, or an error text (empty on success).
struct BodyRead {
  std::string Data;
  std::string Error;
};

// Reads the whole body, at most `limit` bytes; sends "100 Continue" first when the client asked.
using BodyReader = std::function<boost::asio::awaitable<BodyRead>(std::size_t limit)>;

struct Request {
  std::string_view Method;
  std::string_view Target;    // as the log shows it: escaped path, then "?" and the raw query
  std::string_view Path;      // decoded and canonical: what routing matches
  std::string_view RawQuery;  // undecoded, without the "?"
  std::string_view Host;      // Host header, or the host of an absolute-form target
  std::string_view Peer;      // "192.0.2.1:5678" or "[2001:db8::1]:5678"
  BodyReader ReadBody;        // empty where no connection stands behind the request
  // When the server's orderly stop will cut the request off (steady clock ticks); null, or the
  // maximum, while no stop is under way.
  const std::atomic<std::int64_t>* CutAt = nullptr;
};

// The time at which the request is cut off by a stop; the maximum while none is under way.
inline std::chrono::steady_clock::time_point cutOffTime(const Request& request) {
  if (request.CutAt == nullptr) return std::chrono::steady_clock::time_point::max();
  const std::int64_t at = request.CutAt->load(std::memory_order_relaxed);
  if (at == std::numeric_limits<std::int64_t>::max()) {
    return std::chrono::steady_clock::time_point::max();
  }
  return std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(at));
}

}  // namespace tolvane::http
