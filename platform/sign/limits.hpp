// The signing layer's bounds, in one place.
//
//   if (size > sign::limits::kPemFileBytes) return tooLarge;
#pragma once

#include <cstddef>

namespace tolvane::sign::limits {

// The largest certificate or key file read: a certificate with a long chain is a few KiB.
inline constexpr std::size_t kPemFileBytes = 256 * 1024;

}  // namespace tolvane::sign::limits
