// The content type of a reply body the endpoint left untyped, found by content sniffing as
// browsers do it (the WHATWG MIME Sniffing Standard, scriptable signatures enabled).
//
//   http::sniffContentType("<?xml version=\"1.0\"?><a/>");  // "text/xml; charset=utf-8"
//   http::sniffContentType("plain words");                 // "text/plain; charset=utf-8"
#pragma once

#include <string_view>

namespace tolvane::http {

// Content type of a body by the WHATWG MIME Sniffing Standard; looks at the first 512 bytes.
std::string_view sniffContentType(std::string_view body);

}  // namespace tolvane::http
