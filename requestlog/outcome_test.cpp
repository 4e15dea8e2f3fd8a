/*
 * Runs endpoints through withOutcome against a real datagram socket and compares the reply, the
 * log records and standard error with what each outcome should give. A test fills a Context with
 * the body, trace lines and outcome wanted; run passes it to given or givenLater, which play them
 * back. The records are then read from the fixture's socket, which works without waiting because
 * run returns after the coroutine ended.
 */
#include "requestlog/outcome.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/base/testing/run_to_end.hpp"
#include "platform/testing/test_request.hpp"
#include "requestlog/testing/log_socket.hpp"

namespace tolvane {
namespace {

using fixtures::kRequest;

// The context withOutcome hands its handlers: the log sockets, and what the handlers below give
// back and write.
struct Context {
  std::span<const std::string_view> LogSockets;
  std::string Body;  // written before the outcome, as a document is
  std::vector<std::string> Trace;
  // A plain function pointer, so a test can pass a lambda here only if it captures nothing.
  Outcome (*Make)();
};

// Writes the body before it makes the outcome, so a failure can arrive when the document has
// already begun. An empty body is not written at all, which leaves the status open for the error
// reply.
Outcome given(const Context& context, http::ReplyWriter& w, const http::Request&) {
  if (!context.Body.empty()) w.write(context.Body);
  return context.Make();
}

boost::asio::awaitable<Outcome> givenLater(const Context& context, http::ReplyWriter& w,
                                           const http::Request& request) {
  // Awaited one after another, so the trace records reach the socket in this order and before the
  // outcome's line.
  for (const std::string& line : context.Trace) {
    co_await logger(context.LogSockets, Severity::err, 100, line, request);
  }
  co_return given(context, w, request);
}

struct Reported {
  http::ReplyWriter W;
  std::vector<std::string> Records;  // each from its priority on, the head cut off
  std::string Warning;               // standard error
};

// Context reaches withOutcome as an untyped pointer, so the template argument must name the type
// that is really passed. Standard error is captured just around the run, which keeps one run's
// warning out of the next.
template <auto handler>
Reported run(const Context& context) {
  Reported out;
  ::testing::internal::CaptureStderr();
  fixtures::runToEnd(withOutcome<Context, handler>(&context, out.W, kRequest));
  out.Warning = ::testing::internal::GetCapturedStderr();
  return out;
}

class WithOutcomeTest : public ::testing::Test {
 protected:
  // Empties the socket, so a second call returns just what was logged since the first. The head
  // between the priority and "]: " is dropped: "<3>head[7]: text" becomes "<3>text".
  std::vector<std::string> records() {
    std::vector<std::string> lines;
    for (const std::string& record : log_.receiveAll()) {
      lines.push_back(record.substr(0, 3) + record.substr(record.find("]: ") + 3));
    }
    return lines;
  }

  // The expected record, built with the logger's own logLine. The line feed is added only when the
  // text lacks one, so a message that brings its own, as unavailable's does, is not given two.
  std::string line(std::string_view priority, int code, std::string_view message) {
    std::string text = std::string(priority) + logLine(code, message, kRequest);
    if (!text.ends_with('\n')) text.push_back('\n');
    return text;
  }

  static std::string header(const http::ReplyWriter& w, std::string_view name) {
    const std::string* value = http::findHeader(w.headers(), name);
    return value ? *value : "<none>";
  }

  fixtures::LogSocket log_;
};

// Each kind of outcome, from a plain handler and from a coroutine: the error reply (if any) and
// exactly one log line.
TEST_F(WithOutcomeTest, WritesTheErrorReplyAndOneLogLinePerKind) {
  const struct {
    const char* Name;
    Outcome (*Make)();
    int Status;
    std::string_view Body;
    std::string Line;
  } cases[] = {
      {"succeeded", [] { return succeeded(":-) /t/"); }, 200, "<doc/>",
       line("<6>", 200, ":-) /t/")},
      {"notFound", [] { return notFound(kRefusalReply, "Not a Quenmark MX"); }, 404,
       "404 page not found\n", line("<3>", 404, "Not a Quenmark MX")},
      {"notFound, other reply", [] { return notFound("Not Found", "probing?"); }, 404,
       "Not Found\n", line("<3>", 404, "probing?")},
      {"unavailable", [] { return unavailable("open /t/x: no such file or directory"); }, 503,
       "open /t/x: no such file or directory\n\n",
       line("<3>", 503, "open /t/x: no such file or directory\n")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    // Only the success case writes a document. Written ahead of a refusal, it would fix the status
    // at 200 and the 404 or 503 could not be seen.
    const Context context{.LogSockets = log_.paths(),
                          .Body = c.Status == 200 ? "<doc/>" : "",
                          .Trace = {},
                          .Make = c.Make};
    // withOutcome picks its branch at compile time by the handler's return type; pass 0 takes the
    // plain one, pass 1 the coroutine.
    for (int coroutine = 0; coroutine < 2; ++coroutine) {
      Reported out = coroutine ? run<givenLater>(context) : run<given>(context);
      EXPECT_EQ(out.W.status(), c.Status);
      EXPECT_EQ(out.W.body(), c.Body);
      EXPECT_EQ(header(out.W, "Content-Type"),
                c.Status == 200 ? "<none>" : "text/plain; charset=utf-8");
      EXPECT_EQ(header(out.W, "X-Content-Type-Options"), c.Status == 200 ? "<none>" : "nosniff");
      // Comparing the whole list also catches a second line, and reading it leaves the socket
      // empty for the next pass.
      EXPECT_EQ(records(), std::vector<std::string>{c.Line});
      EXPECT_EQ(out.Warning, "");
    }
  }
}

// Lines the endpoint writes on its way come first; the outcome's line is the last.
TEST_F(WithOutcomeTest, TraceLinesComeBeforeTheOutcomeLine) {
  // One trace line lacks a final line feed and the other has it; both must come out as one record
  // ending in a single one.
  const Context context{.LogSockets = log_.paths(),
                        .Body = {},
                        .Trace = {"<body/>", "{{ Autodiscover}  }\n"},
                        .Make = [] { return notFound(kRefusalReply, "No email address in POST"); }};
  Reported out = run<givenLater>(context);
  EXPECT_EQ(out.W.status(), 404);
  EXPECT_EQ(records(), (std::vector<std::string>{line("<3>", 100, "<body/>"),
                                                 line("<3>", 100, "{{ Autodiscover}  }\n"),
                                                 line("<3>", 404, "No email address in POST")}));
}

// A failure after the document began keeps the status; the text follows what was written, and
// writeHeader's warning names where the failure was made.
TEST_F(WithOutcomeTest, FailureAfterTheDocumentBeganKeepsTheStatus) {
  const Context context{.LogSockets = log_.paths(), .Body = "<a>", .Trace = {}, .Make = [] {
                          return unavailable("write 192.0.2.1:1: broken pipe");
                        }};
  Reported out = run<given>(context);
  EXPECT_EQ(out.W.status(), 200);
  EXPECT_EQ(out.W.body(), "<a>write 192.0.2.1:1: broken pipe\n\n");
  // The location is a default argument, taken where unavailable is called. That is the lambda in
  // this test, so the warning names this file and not outcome.cpp.
  EXPECT_NE(out.Warning.find("http: superfluous writeHeader call from TestBody (outcome_test.cpp:"),
            std::string::npos)
      << out.Warning;
  // The log line says 503 although the client saw 200.
  EXPECT_EQ(records(),
            std::vector<std::string>{line("<3>", 503, "write 192.0.2.1:1: broken pipe\n")});
}

TEST(OutcomeTexts, FailureTextStandsForBothMessageAndReply) {
  const Outcome failure = unavailable("read /t/x: is a directory");
  EXPECT_EQ(failure.Code, 503);
  EXPECT_EQ(failure.Level, Severity::err);
  EXPECT_EQ(logText(failure), "read /t/x: is a directory\n");
  EXPECT_EQ(replyText(failure), "read /t/x: is a directory\n");
  const Outcome refusal = notFound(kRefusalReply, "Invalid query line");
  EXPECT_EQ(logText(refusal), "Invalid query line");
  EXPECT_EQ(replyText(refusal), "404 page not found");
  const Outcome success = succeeded(":-) /t/");
  EXPECT_EQ(success.Level, Severity::info);
  EXPECT_EQ(logText(success), ":-) /t/");
  // An empty reply text is what makes report leave the endpoint's own reply alone.
  EXPECT_EQ(replyText(success), "");
}

}  // namespace
}  // namespace tolvane
