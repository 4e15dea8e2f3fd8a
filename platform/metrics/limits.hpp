// The bounds of a metrics registry: what one scrape can be asked to write.
#pragma once

#include <cstddef>

namespace tolvane::metrics::limits {
// Series (one label set of one family) a registry holds at most; registering one more fails start-up.
inline constexpr std::size_t kMaxSeries = 2048;
// Buckets of one histogram, +Inf not counted.
inline constexpr std::size_t kMaxBuckets = 32;
}  // namespace tolvane::metrics::limits
