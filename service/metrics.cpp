/*
 * Counts requests and MX lookups and offers them, with figures read from the server, signer and
 * logger, through one metrics registry. startMetrics registers the series on its first call and
 * then installs the two observers, which turn each event into array indices and add to the
 * counters found there. Other figures are not stored here: their readings fetch the current value
 * when called. The registry and series belong to the process, while the watched server and signer
 * can be replaced between runs.
 */
#include "service/metrics.hpp"

#include <array>
#include <atomic>
#include <memory>

#include "domaincheck/validate_domain.hpp"
#include "platform/base/diagnostic.hpp"
#include "requestlog/logger.hpp"
#include "requestlog/outcome.hpp"

namespace tolvane {
namespace {

// The endpoints by path; every other path is counted as "other".
constexpr std::array<std::string_view, 5> kEndpoints = {
    "/email.mobileconfig", "/config-v1.1.xml", "/mail/config-v1.1.xml",
    "/Autodiscover/Autodiscover.xml", "/autodiscover/autodiscover.xml"};
// One past the last endpoint: the extra slot that Series and registerAll reserve for "other".
// kOtherCode works the same way.
constexpr std::size_t kOtherEndpoint = kEndpoints.size();
constexpr std::array<int, 3> kCodes = {200, 404, 503};
constexpr std::size_t kOtherCode = kCodes.size();

// The refusals' log texts, each counted under its own label.
constexpr std::array<std::string_view, 8> kRefusals = {"Invalid request, someone probing?",
                                                       "GET instead of POST!",
                                                       "No email address in POST",
                                                       "Unescape Query Failed",
                                                       "Address too long",
                                                       "Invalid query line",
                                                       "DNS Lookup failed (MX)",
                                                       "Not a Quenmark MX"};
// These follow the refusals in Series::Reasons. "other" must stay last, because reasonIndex falls
// back to the array's last slot.
constexpr std::array<std::string_view, 3> kOtherReasons = {"success", "unavailable", "other"};

// Seconds: requests mostly take well under a millisecond; MX lookups tens of milliseconds, up to
// the resolver's time-out.
constexpr double kRequestBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                     0.05,   0.1,     0.25,   0.5,   1,      2.5,   5,    10};
constexpr double kLookupBounds[] = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                    0.25,  0.5,    1,     2.5,  5,     10};

// Pointers into the registry, null until registerAll has run. The counting functions use them
// unchecked, so the observers must not be installed earlier.
struct Series {
  // [endpoint][code]
  std::array<std::array<metrics::Counter*, kCodes.size() + 1>, kEndpoints.size() + 1> Requests{};
  // Eight refusals at 0 to 7, then success at 8, unavailable at 9 and other at 10.
  std::array<metrics::Counter*, kRefusals.size() + kOtherReasons.size()> Reasons{};
  metrics::Histogram* RequestSeconds = nullptr;
  std::array<metrics::Counter*, 3> Lookups{};  // by LookupResult
  metrics::Histogram* LookupSeconds = nullptr;
};

double value(const std::atomic<std::uint64_t>& count) {
  return static_cast<double>(count.load(std::memory_order_relaxed));
}

ServiceMetrics* made = nullptr;
Series series;
// What the readings look at: the process's current server and signer (runService may run more
// than once in one process, as in tests).
std::atomic<const http::Server*> watchedServer{nullptr};
// Stored with release and loaded with acquire, so a reading that sees a new pointer also sees the
// object as it was built before the store.
std::atomic<const sign::Signer*> watchedSigner{nullptr};

// Applies `read` to the watched server's counts, or gives 0 while no server is watched, so the
// registry can be read before serving starts and after it ends.
template <typename Read>
double fromServer(Read read) {
  const http::Server* server = watchedServer.load(std::memory_order_acquire);
  return server ? static_cast<double>(read(http::counts(*server))) : 0.0;
}

template <typename Read>
double fromSigner(Read read) {
  const sign::Signer* signer = watchedSigner.load(std::memory_order_acquire);
  return signer ? value(read(*signer)) : 0.0;
}

// Compares the path exactly, case included: the two listed Autodiscover spellings have separate
// slots, and a mixed one such as "/Autodiscover/autodiscover.xml" is counted as "other".
std::size_t endpointIndex(std::string_view path) {
  for (std::size_t i = 0; i < kEndpoints.size(); ++i) {
    if (kEndpoints[i] == path) return i;
  }
  return kOtherEndpoint;
}

std::size_t codeIndex(int code) {
  for (std::size_t i = 0; i < kCodes.size(); ++i) {
    if (kCodes[i] == code) return i;
  }
  return kOtherCode;
}

// Goes through reasonLabel, so that the label's rules stand in one place, and then finds the
// label's slot. A 404 with "Address too long" gives 4; a 503 with whatever text gives 8 + 1 = 9.
std::size_t reasonIndex(int code, std::string_view logText) {
  const std::string_view label = reasonLabel(code, logText);
  for (std::size_t i = 0; i < kRefusals.size(); ++i) {
    if (kRefusals[i] == label) return i;
  }
  for (std::size_t i = 0; i < kOtherReasons.size(); ++i) {
    if (kOtherReasons[i] == label) return kRefusals.size() + i;
  }
  return series.Reasons.size() - 1;
}

// Adds one to exactly one request counter and one reason counter, so the sums over both families
// stay equal.
void countRequest(const http::Request& request, const Outcome& outcome,
                  std::chrono::steady_clock::duration took) {
  series.Requests[endpointIndex(request.Path)][codeIndex(outcome.Code)]->add();
  series.Reasons[reasonIndex(outcome.Code, logText(outcome))]->add();
  series.RequestSeconds->observe(took);
}

void countLookup(LookupResult result, std::chrono::steady_clock::duration took) {
  // The enumerator's number is the index, so LookupResult must keep the order of kResults in
  // registerAll: accepted, refused, failed.
  series.Lookups[static_cast<std::size_t>(result)]->add();
  series.LookupSeconds->observe(took);
}

// Creates every combination up front, so a series exists at 0 before its first event and counting
// needs no registration. Must run once per registry; startMetrics sees to that.
void registerAll(metrics::Registry& r) {
  using metrics::Kind;
  // Both loops run to the size inclusive, the last step being the "other" slot: 6 endpoints by 4
  // codes make 24 counters.
  for (std::size_t e = 0; e <= kEndpoints.size(); ++e) {
    for (std::size_t c = 0; c <= kCodes.size(); ++c) {
      series.Requests[e][c] = &metrics::addCounter(
          r, "tolvane_requests_total", "Client requests answered, by endpoint and status.",
          {{"endpoint", e < kEndpoints.size() ? std::string(kEndpoints[e]) : "other"},
           {"code", c < kCodes.size() ? std::to_string(kCodes[c]) : "other"}});
    }
  }
  for (std::size_t i = 0; i < series.Reasons.size(); ++i) {
    const std::string_view reason =
        i < kRefusals.size() ? kRefusals[i] : kOtherReasons[i - kRefusals.size()];
    series.Reasons[i] = &metrics::addCounter(r, "tolvane_request_reasons_total",
                                             "Client requests by the reason their log line gives.",
                                             {{"reason", std::string(reason)}});
  }
  series.RequestSeconds = &metrics::addHistogram(
      r, "tolvane_request_duration_seconds",
      "Time from a request's dispatch until its log line went out.", {}, kRequestBounds);
  constexpr std::string_view kResults[] = {"accepted", "refused", "failed"};
  for (std::size_t i = 0; i < series.Lookups.size(); ++i) {
    series.Lookups[i] = &metrics::addCounter(
        r, "tolvane_mx_lookups_total",
        "MX lookups, by result: the provider's exchanger, another one, or no usable answer.",
        {{"result", std::string(kResults[i])}});
  }
  series.LookupSeconds = &metrics::addHistogram(r, "tolvane_mx_lookup_duration_seconds",
                                                "Time MX lookups took.", {}, kLookupBounds);
  // The readings below keep a reference to these counts after this function has returned, so the
  // counts must live as long as the registry.
  const LogLineCounts& lines = logLineCounts();
  constexpr std::string_view kLinesHelp =
      "Request log lines, by where they went (dropped: standard error did not take them).";
  metrics::addReading(r, Kind::counter, "tolvane_log_lines_total", kLinesHelp,
                      {{"channel", "datagram"}}, [&lines] { return value(lines.Datagram); });
  metrics::addReading(r, Kind::counter, "tolvane_log_lines_total", kLinesHelp,
                      {{"channel", "stream"}}, [&lines] { return value(lines.Stream); });
  metrics::addReading(r, Kind::counter, "tolvane_log_lines_total", kLinesHelp,
                      {{"channel", "stderr"}}, [&lines] { return value(lines.StandardError); });
  // Lines that were lost are counted by the diagnostic writer, not in the logger's counts.
  metrics::addReading(r, Kind::counter, "tolvane_log_lines_total", kLinesHelp,
                      {{"channel", "dropped"}},
                      [] { return static_cast<double>(base::droppedDiagnostics()); });
  metrics::addReading(r, Kind::counter, "tolvane_signing_pair_loads_total",
                      "Signing pairs read and checked, the first at start-up included.", {}, [] {
                        // Returns a reference because an atomic cannot be copied; fromSigner loads
                        // it.
                        return fromSigner([](const sign::Signer& s) -> auto& { return s.Loads; });
                      });
  metrics::addReading(
      r, Kind::counter, "tolvane_signing_pair_failures_total",
      "Signing pairs that failed their checks (the previous pair stays in use).", {},
      [] { return fromSigner([](const sign::Signer& s) -> auto& { return s.LoadFailures; }); });
  metrics::addReading(
      r, Kind::gauge, "tolvane_open_connections", "Client connections open now.", {},
      [] { return fromServer([](const http::ServerCounts& c) { return c.Open; }); });
  metrics::addReading(r, Kind::counter, "tolvane_evicted_connections_total",
                      "Idle client connections closed to admit new ones.", {}, [] {
                        return fromServer([](const http::ServerCounts& c) { return c.Evicted; });
                      });
  metrics::addReading(
      r, Kind::gauge, "tolvane_held_bytes", "Bytes held for request heads and bodies now.", {},
      [] { return fromServer([](const http::ServerCounts& c) { return c.HeldBytes; }); });
  // The value is a constant 1; the information is in the version label.
  metrics::addReading(r, Kind::gauge, "tolvane_build_info", "The running build.",
                      {{"version", TOLVANE_VERSION}}, [] { return 1.0; });
}

}  // namespace

// The code decides first, so the text matters only for codes other than 200 and 503. It must equal
// an entry of kRefusals to the letter, so a refusal reworded at its endpoint falls to "other"
// until the table follows. The result views a literal, not `logText`, and so stays valid after the
// outcome is gone.
std::string_view reasonLabel(int code, std::string_view logText) {
  if (code == 200) return "success";
  if (code == 503) return "unavailable";
  for (std::string_view refusal : kRefusals) {
    if (refusal == logText) return refusal;
  }
  return "other";
}

ServiceMetrics& startMetrics(const Environment& env) {
  // A later call keeps the registry and its counts, and changes only which signer is read.
  if (!made) {
    made = new ServiceMetrics();  // lives as long as the process: observers point into it
    registerAll(made->Registry);
  }
  watchedSigner.store(env.Signing, std::memory_order_release);
  // Installed after registerAll, since both observers follow the pointers it sets.
  observeRequests(countRequest);
  observeLookups(countLookup);
  return *made;
}

// Null turns the server readings to 0. A server passed here must stay alive until another pointer
// replaces it, as readings follow it whenever the registry is read.
void watchServer(const http::Server* server) {
  watchedServer.store(server, std::memory_order_release);
}

}  // namespace tolvane
