/*
 * Drives a spawned task and turns its recorded outcome into a return or a throw.
 */
#include "platform/base/testing/run_to_end.hpp"

#include <boost/asio/co_spawn.hpp>
#include <chrono>
#include <exception>
#include <stdexcept>
#include <string>

namespace tolvane::fixtures {

void runToEnd(boost::asio::io_context& io, boost::asio::awaitable<void> task,
              std::chrono::seconds limit) {
  std::exception_ptr failure;
  bool finished = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    failure = e;
    finished = true;
    // Other work on the context would otherwise keep run_for going until the limit.
    io.stop();
  });
  // After an earlier stop, run_for would return at once without this.
  io.restart();
  io.run_for(limit);
  if (failure) std::rethrow_exception(failure);
  if (!finished)
    throw std::runtime_error("task did not end within " + std::to_string(limit.count()) + " s");
}

}  // namespace tolvane::fixtures
