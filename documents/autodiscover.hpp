// The Autodiscover endpoint: Outlook POSTs a small XML document naming the address, and gets the
// rendered "autodiscover.xml.template" back. Both the body and the decoded record are traced to
// the log (code 100) before any decision; the outcome it gives back is reported after them.
//
//   POST /autodiscover/autodiscover.xml  <Autodiscover><Request><EMailAddress>u@example.org...
//   -> autoDiscoverHandler -> validateDomain -> renderTemplate("autodiscover.xml.template")
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "documents/environment.hpp"
#include "platform/http/reply_writer.hpp"
#include "platform/http/request.hpp"
#include "platform/xml/decode.hpp"
#include "requestlog/outcome.hpp"

namespace tolvane {

// The request document as decoded.
struct autoDiscover {
  xml::Name XMLName;   // the root: its namespace (recorded, not tested) and "Autodiscover"
  std::string Schema;  // Request/AcceptableResponseSchema
  std::string EMail;   // Request/EMailAddress
};

// The body decoded onto the record, or the decoder's error text.
struct AutoDiscoverDecoded {
  autoDiscover Record;
  std::string Error;
};

// Decodes an Autodiscover request document.
AutoDiscoverDecoded decodeAutoDiscover(std::string_view body);

// The record as the trace line prints it: "{{ns local} schema email}".
std::string printAutoDiscover(const autoDiscover& record);

// Serves "autodiscover.xml.template" for the address in a POSTed request document: 200, or 404
// ("GET instead of POST!", "No email address in POST", the domain check's refusal), or 503 with
// the body's read error, the decoder's or the rendering's.
boost::asio::awaitable<Outcome> autoDiscoverHandler(const Environment& env, http::ReplyWriter& w,
                                                    const http::Request& request);

}  // namespace tolvane
