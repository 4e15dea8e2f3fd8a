// Checks a template directory the way the service and its clients would read it: each of the three
// templates is loaded and rendered as the service would for one address, and the document is held
// against what the clients accept. Findings name the template, the lines and the client's reaction.
//
//   auto findings = templatecheck::checkDirectory({.Dir = "/etc/tolvane/templates/",
//                                                  .Address = "user@example.com", .Schema = rng});
#pragma once

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace tolvane::templatecheck {

enum class FindingLevel { error, warning };

struct Finding {
  std::string Template;  // the file name, such as "mobileconfig.xml.template"
  FindingLevel Level = FindingLevel::error;
  int DocumentLine = 0;  // of the rendered document; 0 when the finding is not about one line
  int TemplateLine = 0;  // of the template, where the rendering maps back; else 0
  std::string What;
  std::string Effect;  // what a client, or the service, does with it
};

struct CheckRequest {
  std::string Dir;      // ends in "/", as the service's template directory does
  std::string Address;  // exactly one "@"
  std::string Schema;   // RELAX NG schema of the account-configuration document; "": built in
};

// The RELAX NG schema of the account-configuration document, built into the program.
extern const std::string_view kAutoconfigSchema;

// Every finding for the three templates, in file order.
std::vector<Finding> checkDirectory(const CheckRequest& request);

// The service's signing pair, checked as its start-up checks it, and a warning when the
// certificate expires within 30 days of `now`. Findings name the certificate file.
std::vector<Finding> checkSigningPair(const std::string& certPath, const std::string& keyPath,
                                      std::time_t now = std::time(nullptr));

// One finding as a line without its line feed:
// "<template>:<template line>: error: <what> (document line <n>): <effect>".
std::string formatFinding(const Finding& finding);

// A mail address as the service accepts one: exactly one "@".
bool isAddress(std::string_view address);

}  // namespace tolvane::templatecheck
