/*
 * Checks the registry from registration to rendered text, and that conflicting or excessive
 * registrations throw.
 */
#include "platform/metrics/metrics.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tolvane::metrics {
namespace {

using namespace std::chrono_literals;

TEST(Metrics, ExpositionShowsEveryKindWithItsLabels) {
  Registry registry;
  // The reference stays valid while more series are added, because the counter has its own heap
  // allocation.
  Counter& ok = addCounter(registry, "t_requests_total", "Requests.", {{"code", "200"}});
  addCounter(registry, "t_requests_total", "Requests.", {{"code", "404"}});
  constexpr double kBounds[] = {0.001, 0.01};
  Histogram& took = addHistogram(registry, "t_seconds", "Durations.", {}, kBounds);
  addReading(registry, Kind::gauge, "t_open", "Open.", {{"side", "a\"b"}}, [] { return 3.0; });
  ok.add();
  ok.add(2);
  took.observe(500us);  // first bucket
  took.observe(1ms);    // an upper bound is inclusive
  took.observe(20ms);   // +Inf only
  // The three durations add up to 21.5ms, hence the sum 0.0215; two lie within the first bound, so
  // the cumulated buckets read 2, 2, 3.
  const std::string text = exposition(registry);
  for (std::string_view line : {
           "# TYPE t_requests_total counter\n",
           "t_requests_total{code=\"200\"} 3\n",
           "t_requests_total{code=\"404\"} 0\n",
           "# TYPE t_seconds histogram\n",
           "t_seconds_bucket{le=\"0.001\"} 2\n",
           "t_seconds_bucket{le=\"0.01\"} 2\n",
           "t_seconds_bucket{le=\"+Inf\"} 3\n",
           "t_seconds_count 3\n",
           "t_seconds_sum 0.0215\n",
           "# TYPE t_open gauge\n",
           "t_open{side=\"a\\\"b\"} 3\n",
       }) {
    // The newline closing each expected line pins the end of the value, so 3 cannot match 30.
    EXPECT_NE(text.find(line), std::string::npos) << line << "in:\n" << text;
  }
}

TEST(Metrics, RegistrationMistakesFailAtOnce) {
  Registry registry;
  addCounter(registry, "t_x", "X.", {});
  EXPECT_THROW(addReading(registry, Kind::gauge, "t_x", "X.", {}, [] { return 0.0; }),
               std::invalid_argument);
  // Only the exception ends this loop. "t_x" already holds one of the 2048 places and the refused
  // gauge took none, so i = 2047 is the one that throws.
  EXPECT_THROW(
      {
        for (int i = 0;; ++i) addCounter(registry, "t_many", "M.", {{"i", std::to_string(i)}});
      },
      std::length_error);
}

}  // namespace
}  // namespace tolvane::metrics
