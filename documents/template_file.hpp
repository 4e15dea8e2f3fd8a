// Reading a template file whole, now: templates are edited in place and must take effect at once.
//
//   TemplateFile file = readTemplateFile(templateDir() + "mobileconfig.xml.template");
//   if (!file.Error.empty()) ... the 503 text ...
#pragma once

#include <string>

namespace tolvane {

struct TemplateFile {
  std::string Data;
  std::string Error;  // the 503 text, "open <path>: ..." or "read <path>: ...", empty on success
};

// The file's bytes, or the error text the service answers with.
TemplateFile readTemplateFile(const std::string& path);

}  // namespace tolvane
