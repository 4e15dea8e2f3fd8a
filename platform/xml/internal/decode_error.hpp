// The error texts xml::decode reports: the wording clients see in a 503 and the log keeps, built
// from what expat and the decoder know when a document is refused. Private to the decoder.
//
//   fail(s, depthExceeded(XML_GetCurrentLineNumber(parser)));
//   // "XML syntax error on line 3: exceeded max depth"
#pragma once

#include <expat.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace tolvane::xml {

std::string unsupportedVersion(std::string_view version);
std::string unsupportedEncoding(std::string_view encoding);
std::string unexpectedRoot(std::string_view wanted, std::string_view found);
std::string depthExceeded(XML_Size line);

// An entity reference handed over by expat in content, as written from its "&".
std::string entityInContent(XML_Size line, std::string_view reference);

// The error for the first reference in document[begin, end) to an entity other than the five
// predefined ones; `line` is the line `begin` lies on. Nullopt when there is none.
std::optional<std::string> foreignEntityIn(std::string_view document, std::size_t begin,
                                           std::size_t end, XML_Size line);

// Where expat gave up, and what the decoder knew at that point.
struct ExpatFailure {
  XML_Error Code;
  XML_Size Line;
  XML_Index At;  // byte index expat points at; negative when it has none
  std::string_view Document;
  bool RootSeen;
  std::optional<std::string_view> OpenElement;  // innermost open element as written, if any
};

std::string describe(const ExpatFailure& failure);

}  // namespace tolvane::xml
