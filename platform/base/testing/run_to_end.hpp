// Runs one coroutine on an io_context until it ends, for tests: its result comes back, what it
// threw is thrown again, and one that has not ended within its limit (ten seconds unless given)
// fails the test with an exception.
//
//   fixtures::runToEnd(logger(log.paths(), Severity::err, 404, "m", request));
//   ValidatedAddress v = fixtures::runToEnd(io, validateDomain(settings, suffixes, "u@x.test"));
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <optional>
#include <type_traits>
#include <utility>

namespace tolvane::fixtures {

// Runs `task` on `io`, which may hold other work (a stub name server): it is restarted first and
// stopped once the task ends.
void runToEnd(boost::asio::io_context& io, boost::asio::awaitable<void> task,
              std::chrono::seconds limit = std::chrono::seconds(10));

template <typename T>
T runToEnd(boost::asio::io_context& io, boost::asio::awaitable<T> task,
           std::chrono::seconds limit = std::chrono::seconds(10)) {
  if constexpr (std::is_void_v<T>) {
    runToEnd(io, std::move(task), limit);
  } else {
    std::optional<T> result;
    runToEnd(
        io,
        [](boost::asio::awaitable<T> inner, std::optional<T>& out) -> boost::asio::awaitable<void> {
          out.emplace(co_await std::move(inner));
        }(std::move(task), result),
        limit);
    return std::move(*result);
  }
}

// The same on an io_context of its own.
template <typename T>
T runToEnd(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return runToEnd(io, std::move(task));
}

}  // namespace tolvane::fixtures
