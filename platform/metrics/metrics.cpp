/*
 * Registers metric series and renders them as text. The add functions share addSeries, which
 * enforces the series limit and one type per name, and then give the new series its counter,
 * histogram or callback. Callers update counters and histograms through the returned references
 * with relaxed atomics, while exposition walks the registry and loads them. The registry's vectors
 * have no lock, so registration must be over before a scrape can run beside it.
 */
#include "platform/metrics/metrics.hpp"

#include <prometheus/client_metric.h>
#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

#include "platform/metrics/limits.hpp"

namespace tolvane::metrics {
namespace {

// Both checks come before any change, so a refused registration leaves the registry as it was. The
// returned reference may dangle once another series joins the family, as Members can reallocate;
// callers use it at once and hand out only the heap objects it owns, which stay put.
Series& addSeries(Registry& registry, Kind type, std::string_view name, std::string_view help,
                  Labels labels) {
  if (registry.SeriesCount >= limits::kMaxSeries) {
    throw std::length_error("metrics: more than " + std::to_string(limits::kMaxSeries) + " series");
  }
  // A known name keeps the help text of its first registration; the `help` passed later is not
  // used.
  auto family = std::find_if(registry.Families.begin(), registry.Families.end(),
                             [&](const Family& f) { return f.Name == name; });
  if (family == registry.Families.end()) {
    registry.Families.push_back(Family{std::string(name), std::string(help), type, {}});
    // The push may have reallocated the vector, so the old iterator cannot be used.
    family = registry.Families.end() - 1;
  } else if (family->Type != type) {
    throw std::invalid_argument("metrics: " + std::string(name) + " registered with two types");
  }
  ++registry.SeriesCount;
  family->Members.push_back(Series{std::move(labels), nullptr, nullptr, nullptr});
  return family->Members.back();
}

prometheus::MetricType typeOf(Kind kind) {
  switch (kind) {
    case Kind::counter:
      return prometheus::MetricType::Counter;
    case Kind::gauge:
      return prometheus::MetricType::Gauge;
    case Kind::histogram:
      break;
  }
  return prometheus::MetricType::Histogram;
}

}  // namespace

// The extra bucket takes durations above the last bound, and make_unique starts the counts at
// zero. The bounds must ascend, because observe stops at the first one that is not exceeded.
Histogram::Histogram(std::span<const double> bounds)
    : Bounds(bounds.begin(), bounds.end()),
      Buckets(std::make_unique<std::atomic<std::uint64_t>[]>(bounds.size() + 1)) {
  if (bounds.size() > limits::kMaxBuckets) {
    throw std::length_error("metrics: more than " + std::to_string(limits::kMaxBuckets) +
                            " buckets");
  }
}

// With bounds 0.001 and 0.01, 1ms stays in bucket 0, since a duration equal to a bound does not
// move on, and 20ms passes both into bucket 2, the +Inf one.
void Histogram::observe(std::chrono::nanoseconds took) {
  const double seconds = std::chrono::duration<double>(took).count();
  // Few buckets: a linear search is as quick as a binary one and stops early for quick requests.
  std::size_t bucket = 0;
  while (bucket < Bounds.size() && seconds > Bounds[bucket]) ++bucket;
  Buckets[bucket].fetch_add(1, std::memory_order_relaxed);
  // A negative duration adds zero, as the cast to unsigned would otherwise turn it into a huge
  // sum.
  SumNanos.fetch_add(static_cast<std::uint64_t>(std::max<std::int64_t>(took.count(), 0)),
                     std::memory_order_relaxed);
}

Counter& addCounter(Registry& registry, std::string_view name, std::string_view help,
                    Labels labels) {
  Series& series = addSeries(registry, Kind::counter, name, help, std::move(labels));
  series.Count = std::make_unique<Counter>();
  return *series.Count;
}

Histogram& addHistogram(Registry& registry, std::string_view name, std::string_view help,
                        Labels labels, std::span<const double> bounds) {
  // Built before the series is added, so too many bounds throw without leaving an empty series
  // behind.
  auto made = std::make_unique<Histogram>(bounds);
  Series& series = addSeries(registry, Kind::histogram, name, help, std::move(labels));
  series.Durations = std::move(made);
  return *series.Durations;
}

void addReading(Registry& registry, Kind type, std::string_view name, std::string_view help,
                Labels labels, std::function<double()> read) {
  // Count and Durations stay null, which is how exposition knows to call `read`.
  Series& series = addSeries(registry, type, name, help, std::move(labels));
  series.Read = std::move(read);
}

std::string exposition(const Registry& registry) {
  std::vector<prometheus::MetricFamily> families;
  families.reserve(registry.Families.size());
  for (const Family& family : registry.Families) {
    prometheus::MetricFamily out{family.Name, family.Help, typeOf(family.Type), {}};
    for (const Series& series : family.Members) {
      prometheus::ClientMetric metric;
      for (const auto& [name, value] : series.Tags) metric.label.push_back({name, value});
      if (series.Durations) {
        const Histogram& h = *series.Durations;
        // Buckets read one by one while requests go on: the count is their sum, so the
        // exposition stays consistent even when a scrape races an observation.
        std::uint64_t cumulative = 0;
        // Runs one past the bounds to reach the +Inf bucket. Stored counts 2, 0, 1 come out as 2,
        // 2, 3.
        for (std::size_t i = 0; i <= h.Bounds.size(); ++i) {
          cumulative += h.Buckets[i].load(std::memory_order_relaxed);
          metric.histogram.bucket.push_back(
              {cumulative,
               i < h.Bounds.size() ? h.Bounds[i] : std::numeric_limits<double>::infinity()});
        }
        metric.histogram.sample_count = cumulative;
        // Loaded apart from the buckets, so during a race the sum may differ from the count by
        // observations in progress.
        metric.histogram.sample_sum =
            static_cast<double>(h.SumNanos.load(std::memory_order_relaxed)) / 1e9;
      } else {
        const double value =
            series.Count ? static_cast<double>(series.Count->Value.load(std::memory_order_relaxed))
                         : series.Read();
        if (family.Type == Kind::gauge) {
          metric.gauge.value = value;
        } else {
          metric.counter.value = value;
        }
      }
      out.metric.push_back(std::move(metric));
    }
    families.push_back(std::move(out));
  }
  return prometheus::TextSerializer().Serialize(families);
}

}  // namespace tolvane::metrics
