// The document endpoints' bounds, in one place.
//
//   if (size > limits::kTemplateBytes) return tooLarge;
#pragma once

#include <cstddef>

namespace tolvane::limits {

// The largest template file read; a larger one (or a device that never ends) answers 503.
inline constexpr std::size_t kTemplateBytes = 1u << 20;

// Most Autodiscover request body bytes read into memory.
inline constexpr std::size_t kAutoDiscoverBodyBytes = 64 * 1024;

// The largest rendered profile signed: signing needs the whole document in memory, so a larger one
// answers 503 instead.
inline constexpr std::size_t kSignedDocumentBytes = 256 * 1024;

}  // namespace tolvane::limits
