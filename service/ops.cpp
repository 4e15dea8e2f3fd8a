/*
 * Answers the probes, the scrape and the /tls-ask question out of one shared Operations, whose
 * address opsRouteTable puts in the table, so it must outlive the server using that table. /readyz
 * goes through readinessProblems, which reuses a recent file check. /tls-ask tries the name, the
 * kept answers and the lookup bound in that order before it spends an MX lookup. The cache and
 * counts are plain fields changed through a const reference, so these handlers must stay on one
 * thread; what other threads set arrives through atomics.
 */
#include "service/ops.hpp"

#include <algorithm>

#include "documents/template_file.hpp"
#include "domaincheck/validate_domain.hpp"
#include "platform/base/ascii.hpp"
#include "platform/base/bounded_file.hpp"
#include "platform/url/query.hpp"
#include "service/limits.hpp"

namespace tolvane {
namespace {

namespace asio = boost::asio;

// The resolver configuration is small; a larger file is as good as unreadable.
constexpr std::size_t kResolvConfBytes = 64 * 1024;

void reply(http::ReplyWriter& w, int status, std::string_view text) {
  w.setHeader("Content-Type", "text/plain; charset=utf-8");
  // A stored answer would go on saying "ok" after the service has begun to stop.
  w.setHeader("Cache-Control", "no-store");
  w.writeHeader(status);
  w.write(text);
}

// Goes on after a failure, so one answer lists every problem: first the templates in the order of
// kTemplateNames, then the resolver configuration.
std::string checkFiles(const Environment& env) {
  std::string problems;
  for (std::string_view name : kTemplateNames) {
    const LoadedTemplate loaded = loadTemplate(env.TemplateDir, name);
    if (!loaded.Error.empty()) {
      problems.append(loaded.Error).push_back('\n');
    } else if (loaded.Parsed->Error) {
      problems.append(text::formatError(*loaded.Parsed->Error)).push_back('\n');
    }
  }
  const base::FileText conf = base::readBoundedFile(env.Resolver.ResolvConf, kResolvConfBytes);
  if (!conf.Error.empty()) problems.append(conf.Error).push_back('\n');
  return problems;
}

asio::awaitable<void> livez(const Operations& ops, http::ReplyWriter& w, const http::Request&) {
  // Null while no client server is stored; the silence then counts as zero and the answer is 200.
  const http::Server* client = ops.Client.load(std::memory_order_acquire);
  const auto silence = client ? http::longestSilence(*client) : std::chrono::seconds(0);
  if (silence >= service::limits::kLivenessSilence) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(silence).count();
    reply(w, 503, "a serving thread has not turned for " + std::to_string(seconds) + "s\n");
  } else {
    reply(w, 200, "ok\n");
  }
  co_return;
}

asio::awaitable<void> readyz(const Operations& ops, http::ReplyWriter& w, const http::Request&) {
  const std::string problems = readinessProblems(ops);
  // The "ok\n" arm becomes a temporary string of the same type as `problems`; it lives until reply
  // returns.
  reply(w, problems.empty() ? 200 : 503, problems.empty() ? "ok\n" : problems);
  co_return;
}

asio::awaitable<void> metricsText(const Operations& ops, http::ReplyWriter& w,
                                  const http::Request&) {
  w.setHeader("Content-Type", metrics::kContentType);
  w.writeWhole(metrics::exposition(ops.Metrics.Registry));
  co_return;
}

// Counts a /tls-ask lookup in flight for as long as it lives.
struct AskSlot {
  const Operations& Ops;
  explicit AskSlot(const Operations& ops) : Ops(ops) {
    // Counts this lookup before taking the maximum: with 3 in flight and a most of 3, the next
    // makes both 4. The destructor lowers only the current count.
    Ops.MostAskLookups = std::max(Ops.MostAskLookups, ++Ops.AskLookups);
  }
  ~AskSlot() { --Ops.AskLookups; }
  AskSlot(const AskSlot&) = delete;
  AskSlot& operator=(const AskSlot&) = delete;
};

// Keeps `answer` for `domain`; a full cache first loses its expired entries, then (a flood of
// fresh names) all of them.
void keep(const Operations& ops, const std::string& domain, bool yes) {
  const auto now = std::chrono::steady_clock::now();
  // Making room before the insert keeps the map at the bound or below. The size alone decides, so
  // renewing an expired name in a full cache cleans it too.
  if (ops.Answers.size() >= service::limits::kTlsAskCacheEntries) {
    std::erase_if(ops.Answers, [now](const auto& entry) { return entry.second.Until <= now; });
    if (ops.Answers.size() >= service::limits::kTlsAskCacheEntries) ops.Answers.clear();
  }
  // Assignment replaces an expired answer still stored for the same domain, where an emplace would
  // leave the old one.
  ops.Answers[domain] = TlsAnswer{.Yes = yes, .Until = now + service::limits::kTlsAskCacheTime};
}

asio::awaitable<void> tlsAsk(const Operations& ops, http::ReplyWriter& w,
                             const http::Request& request) {
  const std::string name = url::queryValue(request.RawQuery, "domain");
  const std::string domain =
      name.size() <= service::limits::kTlsAskNameBytes ? askedDomain(name) : std::string();
  if (domain.empty()) {
    reply(w, 404, "no\n");
    co_return;
  }
  // An expired entry counts as absent but stays in the map until it is replaced or a full cache is
  // cleaned.
  if (auto known = ops.Answers.find(domain);
      known != ops.Answers.end() && known->second.Until > std::chrono::steady_clock::now()) {
    reply(w, known->second.Yes ? 200 : 404, known->second.Yes ? "yes\n" : "no\n");
    co_return;
  }
  // Nothing suspends between this test and the slot's increment, so two requests cannot both take
  // the last place. Kept answers were served above and need no place.
  if (ops.AskLookups >= service::limits::kTlsAskLookups) {
    reply(w, 503, "busy\n");
    co_return;
  }
  bool yes = false;
  {
    // The inner scope gives the place back before the reply, and also if the lookup throws or the
    // coroutine is destroyed while it waits.
    const AskSlot slot(ops);
    const ValidatedAddress checked =
        co_await validateDomain(ops.Env.Resolver, ops.Env.MxSuffixes, "postmaster@" + domain);
    yes = static_cast<bool>(checked);
    // A failed lookup may be passing: not kept, so the next handshake asks again.
    if (checked.Refused != Refusal::dnsLookupFailed) keep(ops, domain, yes);
  }
  reply(w, yes ? 200 : 404, yes ? "yes\n" : "no\n");
}

asio::awaitable<void> notFound(const Operations&, http::ReplyWriter& w, const http::Request&) {
  reply(w, 404, "404 page not found\n");
  co_return;
}

const http::Route kOpsRoutes[] = {
    {"/livez", http::withContext<Operations, livez>},
    {"/readyz", http::withContext<Operations, readyz>},
    {"/metrics", http::withContext<Operations, metricsText>},
    {"/tls-ask", http::withContext<Operations, tlsAsk>},
};

}  // namespace

std::string readinessProblems(const Operations& ops) {
  const auto now = std::chrono::steady_clock::now();
  // Checked is needed besides CheckedAt: a default time point is the clock's epoch, which may lie
  // less than the recheck interval back.
  if (!ops.Checked || now - ops.CheckedAt >= service::limits::kReadinessRecheck) {
    ops.FileProblems = checkFiles(ops.Env);
    ops.CheckedAt = now;
    ops.Checked = true;
  }
  // The stop is added to a copy. Written into FileProblems, it would be repeated by each later
  // call until the next file check.
  std::string problems = ops.FileProblems;
  if (ops.Stopping.load(std::memory_order_relaxed)) problems.append("stopping\n");
  return problems;
}

std::string askedDomain(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = base::toLower(c);
  for (std::string_view prefix :
       {std::string_view("autoconfig."), std::string_view("autodiscover.")}) {
    // The size test turns away a bare "autoconfig.", which has no domain behind it. One prefix at
    // most is removed: "autoconfig.autodiscover.d.test" gives "autodiscover.d.test".
    if (lower.starts_with(prefix) && lower.size() > prefix.size()) {
      return lower.substr(prefix.size());
    }
  }
  return {};
}

http::RouteTable opsRouteTable(const Operations& ops) {
  return {kOpsRoutes, http::withContext<Operations, notFound>, &ops};
}

namespace {
// The operations whose /tls-ask counts the scrapes show (read on the operations thread only).
std::atomic<const Operations*> watchedOps{nullptr};

double askCount(std::size_t Operations::*count) {
  const Operations* ops = watchedOps.load(std::memory_order_acquire);
  return ops ? static_cast<double>(ops->*count) : 0.0;
}
}  // namespace

void watchOperations(const Operations* ops) {
  // The initialiser runs once in the process, so a later Operations does not register the series
  // again, and a later null is never dereferenced here. The readings go through watchedOps instead
  // of capturing `ops`, so they follow each change.
  static const bool registered = [ops] {
    metrics::Registry& r = ops->Metrics.Registry;
    metrics::addReading(r, metrics::Kind::gauge, "tolvane_tls_ask_lookups",
                        "/tls-ask lookups in flight now.", {},
                        [] { return askCount(&Operations::AskLookups); });
    metrics::addReading(r, metrics::Kind::gauge, "tolvane_tls_ask_lookups_most",
                        "The most /tls-ask lookups in flight at once, since the start.", {},
                        [] { return askCount(&Operations::MostAskLookups); });
    return true;
  }();
  (void)registered;
  // This does not wait for a scrape already reading the old pointer; runService joins the
  // operations thread before it passes null.
  watchedOps.store(ops, std::memory_order_release);
}

}  // namespace tolvane
