/*
 * Checks which endpoint each path reaches, with and without domain lookups, by comparing endpoints
 * and running none of them. The fallback is then run for several methods, and its reply bytes and
 * log record are compared with the expected text.
 */
#include "service/routes.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "documents/autodiscover.hpp"
#include "documents/query_endpoints.hpp"
#include "platform/base/testing/run_to_end.hpp"
#include "platform/http/testing/reply_bytes.hpp"
#include "platform/testing/test_request.hpp"
#include "requestlog/testing/log_socket.hpp"

namespace tolvane {
namespace {

TEST(Routes, ExactPathsOnlyAndTheRestToThrow404) {
  // The same template arguments name the same endpoint, so equality tells which handler a path
  // reached.
  const http::Endpoint config = withOutcome<Environment, configHandler>;
  const http::Endpoint ios = withOutcome<Environment, iOSHandler>;
  const http::Endpoint autodiscover = withOutcome<Environment, autoDiscoverHandler>;
  const http::Endpoint fallback = withOutcome<Environment, throw404>;
  const Environment env{.TemplateDir = "/t/", .LogSockets = {}, .Resolver = {}};
  const http::RouteTable table = routeTable(env);
  EXPECT_EQ(table.Routes.size(), 5u);
  EXPECT_EQ(table.Context, &env);
  struct {
    std::string_view Path;
    http::Endpoint Want;
  } cases[] = {
      {"/email.mobileconfig", ios},
      {"/config-v1.1.xml", config},
      {"/mail/config-v1.1.xml", config},
      {"/Autodiscover/Autodiscover.xml", autodiscover},
      {"/autodiscover/autodiscover.xml", autodiscover},
      {"/", fallback},
      {"", fallback},
      {"/Email.mobileconfig", fallback},
      {"/config-v1.1.xml/", fallback},
      {"/mail/config-v1.1.xml/", fallback},
      {"/Autodiscover/autodiscover.xml", fallback},
      {"/autodiscover/Autodiscover.xml", fallback},
      {"/AUTODISCOVER/AUTODISCOVER.XML", fallback},
      {"/mail/", fallback},
      {"/.well-known/autoconfig/mail/config-v1.1.xml", fallback},  // -domain_lookups only
  };
  // The two autodiscover spellings match only as wholes: a path taking one half from each goes to
  // the fallback, and so does a trailing slash.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Path);
    EXPECT_EQ(http::findEndpoint(table, c.Path), c.Want);
  }
}

TEST(Routes, DomainLookupsAddTheWellKnownPathAndNothingElse) {
  const Environment env{.TemplateDir = "/t/", .LogSockets = {}, .DomainLookups = true};
  const http::RouteTable table = routeTable(env);
  EXPECT_EQ(table.Routes.size(), 6u);
  // The outer parentheses keep the macro from splitting its arguments at the comma between the
  // template arguments.
  EXPECT_EQ(http::findEndpoint(table, "/.well-known/autoconfig/mail/config-v1.1.xml"),
            (withOutcome<Environment, wellKnownConfigHandler>));
  EXPECT_EQ(http::findEndpoint(table, "/mail/config-v1.1.xml"),
            (withOutcome<Environment, configHandler>));
  EXPECT_EQ(http::findEndpoint(table, "/.well-known/autoconfig/mail/config-v1.1.xml/"),
            (withOutcome<Environment, throw404>));
}

// Runs the fallback endpoint of the route table for a request and returns the reply's bytes and
// the log record it wrote.
struct Served {
  std::string Reply;
  std::string Record;
};

// The table's own Context is passed on, as the environment the endpoint expects. The template
// directory need not exist, because throw404 reads no template.
Served runThrow404(std::string_view method) {
  const fixtures::LogSocket log;
  const Environment env{.TemplateDir = "/t/", .LogSockets = log.paths(), .Resolver = {}};
  const fixtures::TestRequest request({.Method = std::string(method),
                                       .Target = "/probe?x=%41",
                                       .Host = "h.example",
                                       .Peer = "192.0.2.7:4321"});
  http::ReplyWriter w;
  const http::RouteTable table = routeTable(env);
  fixtures::runToEnd(http::findEndpoint(table, "/probe")(table.Context, w, request));

  // The date is given as a fixed text, so the whole reply can be compared byte for byte.
  Served out{fixtures::replyBytes(w, method == "HEAD", "Wed, 16 Dec 2026 03:40:00 GMT"), {}};
  // A missing record becomes an empty string, which then fails the caller's prefix check instead
  // of reading an empty optional.
  out.Record = log.receive().value_or(std::string());
  EXPECT_FALSE(log.receive()) << "one record";
  return out;
}

TEST(Throw404, AnswersNotFoundForEveryMethodAndLogsTheProbe) {
  for (std::string_view method : {"GET", "POST", "DELETE", "HEAD"}) {
    SCOPED_TRACE(method);
    Served out = runThrow404(method);
    std::string head =
        "HTTP/1.1 404 Not Found\r\n"
        "Content-Type: text/plain; charset=utf-8\r\n"
        "X-Content-Type-Options: nosniff\r\n"
        "Date: Wed, 16 Dec 2026 03:40:00 GMT\r\n"
        "Content-Length: 10\r\n\r\n";
    // HEAD gets the same headers without the body, and its Content-Length still tells the size a
    // GET would have: "Not Found" and a line feed, 9 + 1 = 10.
    EXPECT_EQ(out.Reply, method == "HEAD" ? head : head + "Not Found\n");
    // The target is expected as it was sent: "%41" stays and is not decoded to "A".
    std::string line = "192.0.2.7:4321 " + std::string(method) +
                       " h.example /probe?x=%41 404 Invalid request, someone probing?\n";
    // Only the start and the end of the record are compared; what stands between them is left
    // open.
    EXPECT_TRUE(out.Record.starts_with("<3>")) << out.Record;
    EXPECT_TRUE(out.Record.ends_with(" tolvane[" + std::to_string(::getpid()) + "]: " + line))
        << out.Record;
  }
}

}  // namespace
}  // namespace tolvane
