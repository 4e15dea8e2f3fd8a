// What became of one request, as an endpoint hands it back, and the one place that reports it:
// withOutcome turns such an endpoint into an http::Endpoint (as http::withContext does) that,
// once the endpoint has ended, writes the error reply when there is one and then the request's
// log line. Trace lines an endpoint writes on the way (code 100) come before it.
//
//   boost::asio::awaitable<Outcome> configHandler(const Environment&, http::ReplyWriter&,
//                                                 const http::Request&);
//   const http::Route routes[] = {{"/config-v1.1.xml", withOutcome<Environment, configHandler>}};
//   // refused: 404 "404 page not found\n"; log "<3>... 404 Not a Quenmark MX"
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "platform/http/reply_writer.hpp"
#include "platform/http/request.hpp"
#include "requestlog/logger.hpp"

namespace tolvane {

// The reply of every refusal of an endpoint: the client learns nothing of the reason, only the log
// line tells the refusals apart.
inline constexpr std::string_view kRefusalReply = "404 page not found";

// Made by one of the functions below. The texts in views outlive the request: literals, or the
// environment's. A text made for the request is held in Text.
struct Outcome {
  int Code = 200;  // the reply's status and the log line's code
  Severity Level = Severity::info;
  std::string_view Message;  // the log line's text, unless Text is set
  std::string_view Reply;    // the error reply's text, unless Text is set; empty: no error reply
  std::string Text;          // a failure's own text: both the log line's and the error reply's
  // Where the error reply comes from, as writeHeader's warning names it when the status was set
  // already (a failure after the document began).
  std::source_location Where = {};
};

// 200 at info, the endpoint's reply left as it wrote it; `message` as the log line's text.
Outcome succeeded(std::string_view message);

// 404 at err: `reply` as the plain-text error reply, `message` in the log alone.
Outcome notFound(std::string_view reply, std::string_view message,
                 std::source_location where = std::source_location::current());

// 503 at err: `text` and a line feed as both the error reply (which adds one more) and the log
// line's text.
Outcome unavailable(std::string text, std::source_location where = std::source_location::current());

// The log line's text and the error reply's (empty for none).
std::string_view logText(const Outcome& outcome);
std::string_view replyText(const Outcome& outcome);

// What withOutcome does once the endpoint ended: http::sendError when there is an error reply,
// then the log line, to `logSockets`. `outcome` must outlive the returned coroutine.
boost::asio::awaitable<void> report(std::span<const std::string_view> logSockets,
                                    http::ReplyWriter& w, const http::Request& request,
                                    const Outcome& outcome);

// Told of every request withOutcome reported, once its log line went out: the request, its
// outcome and the time from the endpoint's start. Set once at start-up, before serving (null:
// nobody is told); called on the serving thread.
using RequestObserver = void (*)(const http::Request&, const Outcome&,
                                 std::chrono::steady_clock::duration);
void observeRequests(RequestObserver observer);

// Tells the observer, if there is one, of `request`, begun at `began`.
void noteRequest(const http::Request& request, const Outcome& outcome,
                 std::chrono::steady_clock::time_point began);

// `handler`, which returns an Outcome or a coroutine of one, as an http::Endpoint of a table whose
// context is a `Context` (which names the log sockets as LogSockets); the outcome is reported as
// report() says.
template <typename Context, auto handler>
boost::asio::awaitable<void> withOutcome(const void* context, http::ReplyWriter& w,
                                         const http::Request& request) {
  const Context& env = *static_cast<const Context*>(context);
  const auto began = std::chrono::steady_clock::now();
  if constexpr (std::is_same_v<decltype(handler(env, w, request)), Outcome>) {
    const Outcome outcome = handler(env, w, request);
    co_await report(env.LogSockets, w, request, outcome);
    noteRequest(request, outcome, began);
  } else {
    const Outcome outcome = co_await handler(env, w, request);
    co_await report(env.LogSockets, w, request, outcome);
    noteRequest(request, outcome, began);
  }
}

}  // namespace tolvane
