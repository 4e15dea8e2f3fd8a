// The template checker's bounds, in one place.
//
//   std::string shown = capped(value);  // at most limits::kShownValueBytes of it
#pragma once

#include <cstddef>

namespace tolvane::templatecheck::limits {

// The most bytes of one value taken from a document that a finding prints; the rest is counted,
// so a huge value cannot make a huge report.
inline constexpr std::size_t kShownValueBytes = 256;

}  // namespace tolvane::templatecheck::limits
