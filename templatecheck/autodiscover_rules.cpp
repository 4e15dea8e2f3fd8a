/*
 * Walks a rendered autodiscover answer down the path Autodiscover, Response, Account, Protocol and
 * reports where it departs from what Outlook reads. The levels down to Account are gates: a
 * failure there gives one error and ends the check, since nothing below can be located. From
 * Account on, findings add up, so one run can show several wrong values.
 */
#include <string_view>

#include "templatecheck/rules.hpp"
#include "templatecheck/xml_tree.hpp"

namespace tolvane::templatecheck {

void checkAutodiscover(const std::string& document, const Report& report) {
  constexpr std::string_view kResponseNs =
      "http://schemas.microsoft.com/exchange/autodiscover/responseschema/2006";
  constexpr std::string_view kOutlookNs =
      "http://schemas.microsoft.com/exchange/autodiscover/outlook/responseschema/2006a";
  const std::string effect(kOutlookIgnores);
  DocPtr doc = parseXml(document, report, kOutlookIgnores);
  if (doc == nullptr) return;
  const xmlNode* root = xmlDocGetRootElement(doc.get());
  if (root == nullptr || nameOf(root) != "Autodiscover" || namespaceOf(root) != kResponseNs) {
    report(FindingLevel::error, root != nullptr ? lineOf(root) : 0,
           "the root element is not Autodiscover in " + std::string(kResponseNs), effect);
    return;
  }
  const xmlNode* response = firstElement(root, "Response");
  // Response has its own namespace, so one that merely inherits the root's default namespace is
  // rejected here.
  if (response == nullptr || namespaceOf(response) != kOutlookNs) {
    report(FindingLevel::error, response != nullptr ? lineOf(response) : lineOf(root),
           "no Response in " + std::string(kOutlookNs), effect);
    return;
  }
  const xmlNode* account = firstElement(response, "Account");
  if (account == nullptr) {
    report(FindingLevel::error, lineOf(response), "Response holds no Account", effect);
    return;
  }
  for (auto [name, want] : {std::pair<std::string_view, std::string_view>{"AccountType", "email"},
                            {"Action", "settings"}}) {
    const xmlNode* element = firstElement(account, name);
    // A missing element becomes "", so it fails the comparison like an empty one and is reported
    // on Account's line.
    std::string got = element != nullptr ? trimmed(textOf(element)) : "";
    if (got != want) {
      report(FindingLevel::error, element != nullptr ? lineOf(element) : lineOf(account),
             std::string(name) + " is " + quoted(got) + ", not " + quoted(want), effect);
    }
  }
  std::vector<xmlNode*> protocols = elements(account, "Protocol");
  if (protocols.empty()) {
    report(FindingLevel::error, lineOf(account), "Account holds no Protocol", effect);
  }
  for (const xmlNode* protocol : protocols) {
    for (std::string_view name : {"Type", "Server", "Port"}) {
      const xmlNode* element = firstElement(protocol, name);
      std::string got = element != nullptr ? trimmed(textOf(element)) : "";
      // Missing and empty are treated alike; element may be null here, hence the line of the
      // Protocol.
      if (got.empty()) {
        report(FindingLevel::error, lineOf(protocol), "Protocol without " + std::string(name),
               "Outlook skips the server");
      } else if (name == "Port" && !isPort(got)) {
        // Reached only with non-empty text, so element is not null.
        report(FindingLevel::error, lineOf(element), "Port " + quoted(got) + " is not in 1..65535",
               "Outlook skips the server");
      }
    }
  }
}

}  // namespace tolvane::templatecheck
