// System error descriptions in the lower-case form the service prints ("address already in use"),
// for error texts such as "listen tcp :8080: bind: address already in use" or "stat /x/: ...".
//
//   std::string text = "open " + path + ": " + base::errnoText(errno);
//   // "open /t/config-v1.1.xml.template: no such file or directory"
#pragma once

#include <string>

namespace tolvane::base {

// The lower-case description of an errno value; unknown values fall back to strerror's text with
// its first letter lowered, or "errno N".
std::string errnoText(int err);

}  // namespace tolvane::base
