// Reading one template file for one request, safely whatever lies at the path: only a regular
// file of at most limits::kTemplateBytes is read, and nothing waits on a FIFO or a device.
//
//   TemplateFile file = readTemplateFile("/usr/share/tolvane/templates/config-v1.1.xml.template");
//   if (!file.Error.empty()) fail(file.Error);  // "open ...: no such file or directory"
#pragma once

#include <string>

namespace tolvane {

struct TemplateFile {
  std::string Data;
  std::string Error;  // the 503 text, empty on success
};

// The whole file as it is now. Errors: "open <path>: <system text>", "read <path>: is a directory",
// "read <path>: not a regular file", "read <path>: file too large (N bytes, limit L)", or
// "read <path>: <system text>".
TemplateFile readTemplateFile(const std::string& path);

}  // namespace tolvane
