/*
 * Exercises readiness, the /tls-ask names and bounds, and the request counts without opening a
 * server: endpoints are found in the real route tables and run on a ReplyWriter. Readiness runs on
 * files in a temporary directory, and the lookups go to a stub resolver whose table decides
 * whether a name gets records or silence. The metrics registry is shared by the whole process, so
 * the exact totals expected here hold only while no other test in it counts requests through
 * withOutcome.
 */
#include "service/ops.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fstream>
#include <map>
#include <thread>

#include "platform/base/testing/run_to_end.hpp"
#include "platform/base/testing/temp_dir.hpp"
#include "platform/http/reply_writer.hpp"
#include "platform/http/testing/reply_bytes.hpp"
#include "platform/testing/stub_resolver.hpp"
#include "platform/testing/test_request.hpp"
#include "requestlog/testing/log_socket.hpp"
#include "service/limits.hpp"
#include "service/metrics.hpp"
#include "service/routes.hpp"

namespace tolvane {
namespace {

// Needs only to parse; no test here renders it.
constexpr std::string_view kGood = "<a>{{.Email}}</a>\n";

class OpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (std::string_view name : kTemplateNames) write(name, kGood);
    // The temporary stream closes at the end of the statement, so the text is in the file before a
    // check reads it.
    std::ofstream(dir_ + "/resolv.conf") << "nameserver 127.0.0.1\n";
  }
  void write(std::string_view name, std::string_view text) {
    std::ofstream(dir_ + "/" + std::string(name)) << text;
  }
  std::string path(std::string_view name) const { return dir_ + "/" + std::string(name); }

  // Declared before dir_, which is initialised from its path; members are built in the order of
  // declaration.
  const fixtures::TempDir temp_{"ops"};
  const std::string dir_ = temp_.Path;
};

// The steps build on one another: the template removed in the second is still missing in the
// third, which therefore expects two lines, in the order of kTemplateNames.
TEST_F(OpsTest, ReadinessFollowsTheFilesAndTheStop) {
  dns::ResolverSettings resolver;
  resolver.ResolvConf = dir_ + "/resolv.conf";
  const Environment env{.TemplateDir = dir_ + "/", .Resolver = resolver};
  Operations ops{.Env = env, .Metrics = startMetrics(env)};
  const std::string config = path("config-v1.1.xml.template");
  const std::string profile = path("mobileconfig.xml.template");
  // Each step changes the surroundings, waits out the recheck and reads the reasons.
  struct Step {
    std::string_view Name;
    std::function<void()> Change;
    std::string Want;
  } steps[] = {
      {"all there", [] {}, ""},
      {"a template removed", [&] { ::unlink(config.c_str()); },
       "open " + config + ": no such file or directory\n"},
      {"a second one broken", [&] { write("mobileconfig.xml.template", "<a>{{.Email</a>\n"); },
       "open " + config + ": no such file or directory\n" +
           "template: mobileconfig.xml.template:1: unexpected \"<\" in operand\n"},
      {"both restored",
       [&] {
         write("config-v1.1.xml.template", kGood);
         write("mobileconfig.xml.template", kGood);
       },
       ""},
      {"resolver configuration gone", [&] { ::unlink((dir_ + "/resolv.conf").c_str()); },
       "open " + dir_ + "/resolv.conf: no such file or directory\n"},
      {"stopping as well", [&] { ops.Stopping = true; },
       "open " + dir_ + "/resolv.conf: no such file or directory\nstopping\n"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.Name);
    step.Change();
    // The last check took its time before this sleep, so at least the whole interval has passed,
    // and readinessProblems rechecks from exactly that interval on.
    std::this_thread::sleep_for(service::limits::kReadinessRecheck);
    EXPECT_EQ(readinessProblems(ops), step.Want);
  }
  // Within the recheck interval the files are not looked at again; the stop shows at once.
  std::ofstream(dir_ + "/resolv.conf") << "nameserver 127.0.0.1\n";
  ops.Stopping = false;
  // Expects the old reason though the file is back, so this line must run within kReadinessRecheck
  // of the loop's last check.
  EXPECT_EQ(readinessProblems(ops), "open " + dir_ + "/resolv.conf: no such file or directory\n");
}

TEST(Ops, TlsAskNamesOnlyTheTwoHostNames) {
  struct {
    std::string_view Name, Want;
  } cases[] = {
      {"autoconfig.example.com", "example.com"},
      {"AutoDiscover.Example.COM", "example.com"},
      {"autoconfig.", ""},
      {"autoconfig", ""},
      {"www.example.com", ""},
      {"mail.autoconfig.example.com", ""},
      {"", ""},
  };
  // A prefix counts only at the very start and with something after it, so
  // "mail.autoconfig.example.com" and "autoconfig." both give an empty domain.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Name);
    EXPECT_EQ(askedDomain(c.Name), c.Want);
  }
}

TEST(Ops, RequestsAreCountedByEndpointCodeAndReason) {
  fixtures::LogSocket log;
  const Environment env{.TemplateDir = "/nonexistent/", .LogSockets = log.paths()};
  ServiceMetrics& m = startMetrics(env);
  const http::RouteTable table = routeTable(env);
  // Taken before the first request, to show that a series is present with 0 and does not first
  // appear when something is counted.
  const std::string before = metrics::exposition(m.Registry);
  for (std::string_view target :
       {"/probe", "/probe", "/config-v1.1.xml?x=1", "/autodiscover/autodiscover.xml"}) {
    const fixtures::TestRequest request({.Target = std::string(target)});
    http::ReplyWriter w;
    // The request and the writer are locals that the endpoint's coroutine refers to, so it is run
    // to its end inside the loop body.
    fixtures::runToEnd(http::findEndpoint(table, request.get().Path)(&env, w, request));
  }
  const std::string text = metrics::exposition(m.Registry);
  struct {
    std::string_view Line;
  } want[] = {
      {"tolvane_requests_total{endpoint=\"other\",code=\"404\"} 2\n"},
      {"tolvane_requests_total{endpoint=\"/config-v1.1.xml\",code=\"404\"} 1\n"},
      {"tolvane_requests_total{endpoint=\"/autodiscover/autodiscover.xml\",code=\"404\"} 1\n"},
      {"tolvane_request_reasons_total{reason=\"Invalid request, someone probing?\"} 2\n"},
      {"tolvane_request_reasons_total{reason=\"Invalid query line\"} 1\n"},
      {"tolvane_request_reasons_total{reason=\"GET instead of POST!\"} 1\n"},
      {"tolvane_request_duration_seconds_count 4\n"},
      {"tolvane_log_lines_total{channel=\"datagram\"} 4\n"},
  };
  for (const auto& w : want) {
    // The line feed at the end of each wanted line makes the number exact: "} 2\n" is not found in
    // "} 20\n".
    EXPECT_NE(text.find(w.Line), std::string::npos) << w.Line << "in:\n" << text;
  }
  EXPECT_EQ(before.find("tolvane_requests_total{endpoint=\"other\",code=\"404\"} 0\n") !=
                std::string::npos,
            true)
      << "counted from zero";
}

// A flood of fresh names holds at most limits::kTlsAskLookups lookups at once (the rest get 503
// unasked), and the answers kept stay within limits::kTlsAskCacheEntries.
TEST(Ops, TlsAskLookupsAndKeptAnswersStayWithinTheirBounds) {
  boost::asio::io_context io;
  fixtures::StubResolver dns(io);
  fixtures::LogSocket log;
  const Environment env{
      .TemplateDir = "/nonexistent/", .LogSockets = log.paths(), .Resolver = dns.Settings};
  ServiceMetrics& m = startMetrics(env);
  const Operations ops{.Env = env, .Metrics = m};
  const http::RouteTable table = opsRouteTable(ops);
  // Four more than the bound, so exactly four must be turned away while the others hold their
  // places.
  const std::size_t asked = service::limits::kTlsAskLookups + 4;
  for (std::size_t i = 0; i < asked; ++i) {
    // A silent name keeps its lookup in flight until the time-out, so the lookups overlap and fill
    // the bound.
    dns.Server.Table["n" + std::to_string(i) + ".test"] = {dns::testing::StubKind::silence, {}};
  }
  std::map<std::string, int> statuses;
  for (std::size_t i = 0; i < asked; ++i) {
    // `i` is captured by value because the coroutines run after the loop, when the loop variable
    // is gone. What is captured by reference outlives them, as the wait below sees every answer
    // in.
    boost::asio::co_spawn(
        io,
        [&, i]() -> boost::asio::awaitable<void> {
          const fixtures::TestRequest request(
              {.Target = "/tls-ask?domain=autoconfig.n" + std::to_string(i) + ".test"});
          http::ReplyWriter w;
          co_await http::findEndpoint(table, "/tls-ask")(&ops, w, request);
          // The first 12 characters are the version and the status, as in "HTTP/1.1 503".
          ++statuses[fixtures::replyBytes(w, false, "d").substr(0, 12)];
        },
        boost::asio::detached);
  }
  // Until every question is answered (the silent server's time-out ends the lookups).
  fixtures::runToEnd(io, [&]() -> boost::asio::awaitable<void> {
    boost::asio::steady_timer wait(co_await boost::asio::this_coro::executor);
    for (int answered = 0; static_cast<std::size_t>(answered) < asked;) {
      wait.expires_after(std::chrono::milliseconds(20));
      co_await wait.async_wait(boost::asio::use_awaitable);
      // Summed afresh each round, since `statuses` already holds running totals; adding to the
      // last sum would count replies twice and end the wait early.
      answered = 0;
      for (const auto& [status, count] : statuses) answered += count;
    }
  }());
  EXPECT_EQ(ops.MostAskLookups, service::limits::kTlsAskLookups);
  EXPECT_EQ(statuses["HTTP/1.1 503"], 4);
  // These lookups failed, so they answer 404 but are not kept. The cache is therefore still empty
  // when the second half starts to fill it, which the final size depends on.
  EXPECT_EQ(statuses["HTTP/1.1 404"], static_cast<int>(service::limits::kTlsAskLookups));
  EXPECT_EQ(ops.AskLookups, 0u);

  // Refusals are kept; past the bound the cache starts again rather than growing.
  for (std::size_t i = 0; i < service::limits::kTlsAskCacheEntries + 1; ++i) {
    dns.Server.Table["k" + std::to_string(i) + ".test"] = {
        dns::testing::StubKind::records, {{10, "mx.other.test."}}, {}};
    const fixtures::TestRequest request(
        {.Target = "/tls-ask?domain=autoconfig.k" + std::to_string(i) + ".test"});
    http::ReplyWriter w;
    fixtures::runToEnd(io, http::findEndpoint(table, "/tls-ask")(&ops, w, request));
    ASSERT_LE(ops.Answers.size(), service::limits::kTlsAskCacheEntries);
  }
  // With a bound of N, requests 0 to N-1 fill the cache; the last finds N unexpired entries,
  // clears them and stores its own, leaving 1. This needs the loop to finish within
  // kTlsAskCacheTime: if only some entries had expired, only those would go.
  EXPECT_EQ(ops.Answers.size(), 1u);
}

}  // namespace
}  // namespace tolvane
