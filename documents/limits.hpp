// The document endpoints' bounds, in one place.
//
//   if (size > limits::kTemplateBytes) return tooLarge;
#pragma once

#include <cstddef>

namespace tolvane::documents::limits {

// The largest template file read; a larger one (or a device that never ends) answers 503.
inline constexpr std::size_t kTemplateBytes = 1u << 20;

// Parsed templates kept per I/O thread (the last parse of each file, see loadTemplate): three
// templates are served, a few more leave room for a test's or a second directory's. Each holds at
// most a kTemplateBytes source and its nodes.
inline constexpr std::size_t kParsedTemplatesPerThread = 8;

// A thread's template read buffer is kept for its next request up to this capacity, and given
// back after the read of a larger file.
inline constexpr std::size_t kKeptTemplateReadBytes = 64 * 1024;

// Most Autodiscover request body bytes read into memory.
inline constexpr std::size_t kAutoDiscoverBodyBytes = 64 * 1024;

// The largest rendered profile signed: signing needs the whole document in memory, so a larger one
// answers 503 instead.
inline constexpr std::size_t kSignedDocumentBytes = 256 * 1024;

}  // namespace tolvane::documents::limits
