/*
 * Builds the kinds of outcome an endpoint can end with and turns a finished one into its error
 * reply, log line and observer call. The two text helpers decide which string each destination
 * gets, and report sends the reply before it starts the log line. The observer is one pointer
 * shared by the whole process.
 */
#include "requestlog/outcome.hpp"

#include <atomic>
#include <utility>

namespace tolvane {
namespace {

std::atomic<RequestObserver> requestObserver{nullptr};

}  // namespace

void observeRequests(RequestObserver observer) {
  requestObserver.store(observer, std::memory_order_relaxed);
}

void noteRequest(const http::Request& request, const Outcome& outcome,
                 std::chrono::steady_clock::time_point began) {
  // Loaded once into a local, so the pointer tested is the one called even if observeRequests
  // stores another meanwhile.
  if (const RequestObserver observer = requestObserver.load(std::memory_order_relaxed)) {
    observer(request, outcome, std::chrono::steady_clock::now() - began);
  }
}

Outcome succeeded(std::string_view message) {
  return Outcome{.Code = 200,
                 .Level = Severity::info,
                 .Message = message,
                 .Reply = {},
                 .Text = {},
                 .Where = {}};
}

Outcome notFound(std::string_view reply, std::string_view message, std::source_location where) {
  return Outcome{.Code = 404,
                 .Level = Severity::err,
                 .Message = message,
                 .Reply = reply,
                 .Text = {},
                 .Where = where};
}

Outcome unavailable(std::string text, std::source_location where) {
  // Also makes Text non-empty when the caller passes an empty string, so logText and replyText
  // still choose it and an error reply is sent.
  text.push_back('\n');
  return Outcome{.Code = 503,
                 .Level = Severity::err,
                 .Message = {},
                 .Reply = {},
                 .Text = std::move(text),
                 .Where = where};
}

std::string_view logText(const Outcome& outcome) {
  return outcome.Text.empty() ? outcome.Message : outcome.Text;
}

// The view may point into the outcome's own Text and is valid only as long as that is.
std::string_view replyText(const Outcome& outcome) {
  return outcome.Text.empty() ? outcome.Reply : outcome.Text;
}

// Not a coroutine: it hands back the log line's, one coroutine frame less per request.
boost::asio::awaitable<void> report(std::span<const std::string_view> logSockets,
                                    http::ReplyWriter& w, const http::Request& request,
                                    const Outcome& outcome) {
  if (const std::string_view reply = replyText(outcome); !reply.empty()) {
    http::sendError(w, outcome.Code, reply, outcome.Where);
  }
  return logger(logSockets, outcome.Level, outcome.Code, logText(outcome), request);
}

}  // namespace tolvane
