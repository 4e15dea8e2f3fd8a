// Counters, gauges and histograms for the Prometheus text exposition. Every series is registered
// during start-up, before serving; after that the registry only reads, so counting is one relaxed
// atomic add and takes no lock, and a scrape reads the atomics as they stand. The text comes from
// prometheus-cpp's serializer.
//
//   metrics::Registry registry;
//   metrics::Counter& hits = metrics::addCounter(registry, "x_hits_total", "Hits.", {{"a", "b"}});
//   hits.add();                                    // on the request path
//   std::string text = metrics::exposition(registry);  // x_hits_total{a="b"} 1
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolvane::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

struct Counter {
  std::atomic<std::uint64_t> Value{0};
  void add(std::uint64_t n = 1) { Value.fetch_add(n, std::memory_order_relaxed); }
};

// Durations in seconds, counted per bucket (not cumulated until a scrape) with their sum.
struct Histogram {
  explicit Histogram(std::span<const double> bounds);
  std::vector<double> Bounds;  // upper bounds in seconds, ascending; +Inf follows
  std::unique_ptr<std::atomic<std::uint64_t>[]> Buckets;  // Bounds.size() + 1
  std::atomic<std::uint64_t> SumNanos{0};
  void observe(std::chrono::nanoseconds took);
};

enum class Kind { counter, gauge, histogram };

struct Series {
  Labels Tags;
  std::unique_ptr<Counter> Count;        // counter
  std::unique_ptr<Histogram> Durations;  // histogram
  std::function<double()> Read;          // gauge, or a counter kept elsewhere
};

struct Family {
  std::string Name;
  std::string Help;
  Kind Type = Kind::counter;
  std::vector<Series> Members;
};

struct Registry {
  std::vector<Family> Families;
  std::size_t SeriesCount = 0;
};

// Registers one series, adding its family when the name is new. Throws std::length_error past
// limits::kMaxSeries or kMaxBuckets, and std::invalid_argument when a name is reused with another
// type: both are start-up mistakes.
Counter& addCounter(Registry& registry, std::string_view name, std::string_view help,
                    Labels labels);
Histogram& addHistogram(Registry& registry, std::string_view name, std::string_view help,
                        Labels labels, std::span<const double> bounds);
// A series whose value `read` gives at each scrape: a gauge, or (`type` counter) a count kept by
// another module. `read` must be safe to call from the scraping thread.
void addReading(Registry& registry, Kind type, std::string_view name, std::string_view help,
                Labels labels, std::function<double()> read);

// The text exposition format, version 0.0.4.
inline constexpr std::string_view kContentType = "text/plain; version=0.0.4; charset=utf-8";
std::string exposition(const Registry& registry);

}  // namespace tolvane::metrics
