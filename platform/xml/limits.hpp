// The XML decoder's limits beyond those of its interface (decode.hpp: depth, paths).
//
//   if (document.size() <= xml::limits::kKeptParserDocumentBytes) keep(parser);
#pragma once

#include <cstddef>

namespace tolvane::xml::limits {

// A thread keeps its parser for the next document only after one of at most this many bytes:
// a parser's buffers, tag stack and tables keep the size the largest document it read gave them.
inline constexpr std::size_t kKeptParserDocumentBytes = 16 * 1024;

}  // namespace tolvane::xml::limits
