// Reading libxml2's tree for the rule checks: the parse with line numbers, and small accessors.
//
//   DocPtr doc = parseXml(rendered, report, kConfigRejected);
//   for (xmlNode* server : elements(xmlDocGetRootElement(doc.get()), "incomingServer")) ...
#pragma once

#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "templatecheck/rules.hpp"

namespace tolvane::templatecheck {

// What a client does with a document that breaks a rule, by document.
inline constexpr std::string_view kConfigRejected =
    "clients reject the document and find no settings";
inline constexpr std::string_view kMobileRejects =
    "mobile clients reject the configuration and find no settings";
inline constexpr std::string_view kProfileRefused = "iOS refuses to install the profile";
inline constexpr std::string_view kOutlookIgnores =
    "Outlook ignores the response and finds no settings";

// One error libxml2 reported, and its line.
struct XmlError {
  int Line = 0;
  std::string Message;
};

// A structured-error callback that appends to the std::vector<XmlError> given as its context.
void collectError(void* context, xmlErrorPtr error);

using DocPtr = std::unique_ptr<xmlDoc, decltype(&xmlFreeDoc)>;

// The document, or null after reporting why it is not well-formed XML or declares anything in a
// DOCTYPE. No network, no DTD loaded and no entity declared: a client reads the document as it
// stands, and an entity could multiply a small template into gigabytes.
DocPtr parseXml(const std::string& document, const Report& report, std::string_view effect);

std::string_view nameOf(const xmlNode* node);
std::string_view namespaceOf(const xmlNode* node);
int lineOf(const xmlNode* node);
// The text content, entities resolved.
std::string textOf(const xmlNode* node);
// Without surrounding spaces, tabs and line ends.
std::string trimmed(std::string s);
// The child elements, or those named `name`.
std::vector<xmlNode*> elements(const xmlNode* parent, std::string_view name = {});
xmlNode* firstElement(const xmlNode* parent, std::string_view name);
// `value`, cut to limits::kShownValueBytes with "... [N bytes cut]" where it is longer.
std::string capped(std::string_view value);
// `value` capped, in double quotes.
std::string quoted(std::string_view value);
// A decimal port number from 1 to 65535.
bool isPort(std::string_view text);

}  // namespace tolvane::templatecheck
