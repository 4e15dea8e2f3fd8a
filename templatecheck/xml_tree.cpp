/*
 * Parses a rendered document into a libxml2 tree and gives the rule checks small helpers to read
 * it and to phrase their findings. parseXml parses with its own context, where declaration
 * handlers halt the parse through a line number shared by pointer, while collectError gathers
 * errors into a local vector. Either outcome becomes one report and a null document. The views and
 * node pointers the accessors return point into the tree, so the DocPtr must outlive them.
 */
#include "templatecheck/xml_tree.hpp"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/valid.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <climits>

#include "templatecheck/limits.hpp"

namespace tolvane::templatecheck {

// libxml2 reports through a callback; messages end in a line feed of their own.
void collectError(void* context, xmlErrorPtr error) {
  if (error == nullptr || error->level < XML_ERR_ERROR) return;
  // Copied, because libxml2 owns the message and reuses its storage for later errors.
  std::string message = error->message != nullptr ? error->message : "unknown error";
  while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
  int line = error->line;
  // If no node is attached either, the line stays 0, which a report takes as the document as a
  // whole.
  if (line == 0 && error->node != nullptr) {
    line = static_cast<int>(xmlGetLineNo(static_cast<xmlNodePtr>(error->node)));
  }
  static_cast<std::vector<XmlError>*>(context)->push_back({line, std::move(message)});
}

namespace {

// Called at a declaration in a DOCTYPE's internal subset: the parse stops there, so no entity is
// ever declared, let alone expanded, and no attribute default is added. A DOCTYPE that only names
// an external DTD (as every property list does) is kept: the DTD is never loaded.
void stopAtDeclaration(void* context) {
  // _private points at parseXml's declarationLine, where 0 means no declaration was seen, hence
  // the minimum of 1.
  auto* parser = static_cast<xmlParserCtxtPtr>(context);
  *static_cast<int*>(parser->_private) = std::max(1, xmlSAX2GetLineNumber(parser));
  xmlStopParser(parser);
}
void stopAtEntity(void* context, const xmlChar*, int, const xmlChar*, const xmlChar*, xmlChar*) {
  stopAtDeclaration(context);
}
void stopAtElement(void* context, const xmlChar*, int, xmlElementContentPtr) {
  stopAtDeclaration(context);
}
void stopAtAttribute(void* context, const xmlChar*, const xmlChar*, int, int, const xmlChar*,
                     xmlEnumerationPtr values) {
  xmlFreeEnumeration(values);  // handed to the callback to own
  stopAtDeclaration(context);
}
void stopAtNotation(void* context, const xmlChar*, const xmlChar*, const xmlChar*) {
  stopAtDeclaration(context);
}

}  // namespace

DocPtr parseXml(const std::string& document, const Report& report, std::string_view effect) {
  DocPtr doc(nullptr, xmlFreeDoc);
  // libxml2 takes the length as an int, so a larger size would not survive the cast below.
  if (document.size() > INT_MAX) {
    report(FindingLevel::error, 0, "document too large to parse", std::string(effect));
    return doc;
  }
  std::unique_ptr<xmlParserCtxt, decltype(&xmlFreeParserCtxt)> parser(xmlNewParserCtxt(),
                                                                      xmlFreeParserCtxt);
  if (parser == nullptr || parser->sax == nullptr) {
    report(FindingLevel::error, 0, "out of memory", std::string(effect));
    return doc;
  }
  int declarationLine = 0;
  parser->_private = &declarationLine;
  // These replace the handlers in this context's own table, so other parsers in the process keep
  // theirs.
  parser->sax->entityDecl = stopAtEntity;
  parser->sax->elementDecl = stopAtElement;
  parser->sax->attributeDecl = stopAtAttribute;
  parser->sax->notationDecl = stopAtNotation;
  std::vector<XmlError> errors;
  // The handler is libxml2 state outside this context and holds a pointer to a local vector, so it
  // must be cleared before returning.
  xmlSetStructuredErrorFunc(&errors, collectError);
  // No entity substitution, no DTD loaded, no network: the options leave all three off.
  doc.reset(xmlCtxtReadMemory(parser.get(), document.data(), static_cast<int>(document.size()),
                              "document", nullptr,
                              XML_PARSE_NONET | XML_PARSE_BIG_LINES | XML_PARSE_NOWARNING));
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  // Tested first, so that a halted parse is reported as a declaration and not as whatever errors
  // the stop left behind.
  if (declarationLine != 0) {
    report(FindingLevel::error, declarationLine,
           "a DOCTYPE with declarations is not accepted (no DTD, no entities)",
           std::string(effect));
    doc.reset();
  } else if (doc == nullptr || !errors.empty()) {
    // One error is enough to reject, even where libxml2 still built a tree, as it does for an
    // unbound namespace prefix. Only the first is reported, since later ones often follow from it.
    XmlError first = errors.empty() ? XmlError{0, "no document"} : errors.front();
    report(FindingLevel::error, first.Line, "not well-formed XML: " + capped(first.Message),
           std::string(effect));
    doc.reset();
  }
  return doc;
}

std::string_view nameOf(const xmlNode* node) {
  return reinterpret_cast<const char*>(node->name);
}

std::string_view namespaceOf(const xmlNode* node) {
  return node->ns != nullptr && node->ns->href != nullptr
             ? std::string_view(reinterpret_cast<const char*>(node->ns->href))
             : std::string_view();
}

int lineOf(const xmlNode* node) {
  return static_cast<int>(xmlGetLineNo(node));
}

std::string textOf(const xmlNode* node) {
  // Joins the text of all descendants, so <a>x<b>y</b></a> gives "xy". The returned buffer is a
  // copy that must be freed here.
  xmlChar* content = xmlNodeGetContent(node);
  std::string out = content != nullptr ? reinterpret_cast<const char*>(content) : "";
  xmlFree(content);
  return out;
}

std::string trimmed(std::string s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && space(s.back())) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && space(s[start])) ++start;
  return s.substr(start);
}

std::vector<xmlNode*> elements(const xmlNode* parent, std::string_view name) {
  std::vector<xmlNode*> out;
  // Looks at direct children only, in document order; parent must not be null.
  for (xmlNode* child = parent->children; child != nullptr; child = child->next) {
    if (child->type == XML_ELEMENT_NODE && (name.empty() || nameOf(child) == name)) {
      out.push_back(child);
    }
  }
  return out;
}

xmlNode* firstElement(const xmlNode* parent, std::string_view name) {
  auto all = elements(parent, name);
  return all.empty() ? nullptr : all.front();
}

std::string capped(std::string_view value) {
  if (value.size() <= limits::kShownValueBytes) return std::string(value);
  // If the cut falls on the second byte of a two-byte character, keep drops by one and the whole
  // character counts as cut. The suffix comes on top of the limit.
  std::size_t keep = limits::kShownValueBytes;
  // Never half a UTF-8 sequence.
  while (keep > 0 && (static_cast<unsigned char>(value[keep]) & 0xC0) == 0x80) --keep;
  return std::string(value.substr(0, keep)) + "... [" + std::to_string(value.size() - keep) +
         " bytes cut]";
}

std::string quoted(std::string_view value) {
  return "\"" + capped(value) + "\"";
}

bool isPort(std::string_view text) {
  // Five digits reach at most 99999, so stoi cannot overflow. "00080" passes as 80, while "65536",
  // "0" and " 80" fail.
  if (text.empty() || text.size() > 5) return false;
  if (!std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; })) return false;
  int port = std::stoi(std::string(text));
  return port >= 1 && port <= 65535;
}

}  // namespace tolvane::templatecheck
