#include <libxml/relaxng.h>

#include <algorithm>
#include <memory>
#include <string_view>

#include "platform/dns/host_name.hpp"
#include "templatecheck/rules.hpp"
#include "templatecheck/xml_tree.hpp"

namespace tolvane::templatecheck {

void checkAccountConfig(const std::string& document, const std::string& schemaPath,
                        const Report& report) {
  DocPtr doc = parseXml(document, report, kConfigRejected);
  if (doc == nullptr) return;

  std::vector<XmlError> errors;
  // The handler stays installed after the call that uses it and points at a local vector, so it
  // has to be removed again before this function returns.
  xmlSetStructuredErrorFunc(&errors, collectError);
  xmlRelaxNGParserCtxtPtr parser =
      schemaPath.empty() ? xmlRelaxNGNewMemParserCtxt(kAutoconfigSchema.data(),
                                                      static_cast<int>(kAutoconfigSchema.size()))
                         : xmlRelaxNGNewParserCtxt(schemaPath.c_str());
  xmlRelaxNGPtr schema = parser != nullptr ? xmlRelaxNGParse(parser) : nullptr;
  xmlSetStructuredErrorFunc(nullptr, nullptr);
  if (schema == nullptr) {
    report(FindingLevel::error, 0,
           "cannot use the schema " + (schemaPath.empty() ? "built in" : schemaPath),
           "the document was not checked against it");
  } else {
    // Drops whatever the schema parser reported, so the findings below concern the document alone.
    errors.clear();
    xmlRelaxNGValidCtxtPtr valid = xmlRelaxNGNewValidCtxt(schema);
    xmlRelaxNGSetValidStructuredErrors(valid, collectError, &errors);
    int rc = xmlRelaxNGValidateDoc(valid, doc.get());
    xmlRelaxNGFreeValidCtxt(valid);
    xmlRelaxNGFree(schema);
    for (const XmlError& e : errors) {
      report(FindingLevel::error, e.Line, "not valid against the schema: " + e.Message,
             std::string(kConfigRejected));
    }
    // Validation can fail without a message, for instance with a negative result for an internal
    // error; the document must still not pass as valid.
    if (rc != 0 && errors.empty()) {
      report(FindingLevel::error, 0, "not valid against the schema", std::string(kConfigRejected));
    }
  }
  // Reached with or without a schema; libxml2 accepts a null context here.
  xmlRelaxNGFreeParserCtxt(parser);

  const xmlNode* root = xmlDocGetRootElement(doc.get());
  const xmlNode* provider = root != nullptr ? firstElement(root, "emailProvider") : nullptr;
  if (provider == nullptr) {
    report(FindingLevel::error, root != nullptr ? lineOf(root) : 0, "no emailProvider",
           std::string(kConfigRejected));
    return;
  }
  // xmlGetProp returns a copy that the caller must free, or null when the attribute is absent,
  // which is then checked as an empty id.
  xmlChar* idAttr = xmlGetProp(provider, reinterpret_cast<const xmlChar*>("id"));
  std::string id = idAttr != nullptr ? reinterpret_cast<const char*>(idAttr) : "";
  xmlFree(idAttr);
  if (!dns::isValidHostName(id)) {
    report(FindingLevel::error, lineOf(provider),
           "emailProvider id " + quoted(id) + " is not a host name", std::string(kMobileRejects));
  }
  for (const xmlNode* server : elements(provider)) {
    std::string_view kind = nameOf(server);
    if (kind != "incomingServer" && kind != "outgoingServer") continue;
    const std::string what = std::string(kind) + " ";
    const xmlNode* username = firstElement(server, "username");
    if (username == nullptr || trimmed(textOf(username)).empty()) {
      report(FindingLevel::error, lineOf(server), what + "without a username",
             std::string(kMobileRejects));
    }
    const xmlNode* port = firstElement(server, "port");
    // A missing port and an empty one are treated alike, except that the missing one is reported
    // at the line of its server.
    std::string portText = port != nullptr ? trimmed(textOf(port)) : "";
    if (!isPort(portText)) {
      report(FindingLevel::error, port != nullptr ? lineOf(port) : lineOf(server),
             what + "port " + quoted(portText) + " is not in 1..65535",
             std::string(kMobileRejects));
    }
    const xmlNode* socket = firstElement(server, "socketType");
    std::string socketText = socket != nullptr ? trimmed(textOf(socket)) : "";
    int socketLine = socket != nullptr ? lineOf(socket) : lineOf(server);
    // The comparison is exact, so "ssl" in lower case ends in the error branch below, as does a
    // missing socketType. Plain is merely a warning.
    if (socketText == "plain") {
      report(FindingLevel::warning, socketLine, what + "socketType plain: no TLS",
             "clients send the password and the mail unencrypted");
      // A cleartext password is reported only inside this branch; under SSL or STARTTLS it brings
      // no finding.
      for (const xmlNode* auth : elements(server, "authentication")) {
        if (trimmed(textOf(auth)) == "password-cleartext") {
          report(FindingLevel::warning, lineOf(auth), what + "password-cleartext without TLS",
                 "clients send the password readable on the network, or refuse the server");
        }
      }
    } else if (socketText != "SSL" && socketText != "STARTTLS") {
      report(FindingLevel::error, socketLine,
             what + "socketType " + quoted(socketText) + " is neither SSL nor STARTTLS",
             std::string(kMobileRejects));
    }
  }
}

}  // namespace tolvane::templatecheck
