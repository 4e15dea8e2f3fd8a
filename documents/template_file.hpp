// Reading one template file for one request, safely whatever lies at the path: only a regular
// file of at most limits::kTemplateBytes is read, and nothing waits on a FIFO or a device.
// loadTemplate also parses it, once per version of the file's bytes.
//
//   TemplateFile file = readTemplateFile("/usr/share/tolvane/templates/config-v1.1.xml.template");
//   if (!file.Error.empty()) fail(file.Error);  // "open ...: no such file or directory"
//
//   LoadedTemplate t = loadTemplate(env.TemplateDir, "config-v1.1.xml.template");
//   if (!t.Error.empty()) fail(t.Error);                                 // could not be read
//   if (t.Parsed->Error) fail(text::formatError(*t.Parsed->Error));  // did not parse
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/text/template.hpp"

namespace tolvane {

struct TemplateFile {
  std::string Data;
  std::string Error;  // the 503 text, empty on success
};

// A template directory as given (an option or argument) made ready to prefix file names: trimmed of
// Unicode white space, with "/" appended unless it ends in one ("" becomes "/").
std::string normaliseTemplateDir(std::string_view value);

// The whole file as it is now. Errors: "open <path>: <system text>", "read <path>: is a directory",
// "read <path>: not a regular file", "read <path>: file too large (N bytes, limit L)", or
// "read <path>: <system text>".
TemplateFile readTemplateFile(const std::string& path);

// The same into `data`, whose capacity is reused; returns the error text, empty on success.
std::string readTemplateFileInto(const std::string& path, std::string& data);

struct LoadedTemplate {
  // The parse of the bytes read (its Error set when they do not parse); null when Error is set.
  // Shared: it stays valid for its holder while later requests load other versions.
  std::shared_ptr<const text::Parsed> Parsed;
  std::string Error;  // readTemplateFile's error text, empty on success
};

// Reads `dir` + `fileName` now, as readTemplateFile does, and returns its parse, named `fileName`.
// The file is read on every call, so an edit is seen by the next call; only the parse is kept:
// each thread keeps the last parse of up to limits::kParsedTemplatesPerThread files and reuses it
// while the bytes read equal, byte for byte, the bytes it was parsed from. Per thread, so no lock.
LoadedTemplate loadTemplate(std::string_view dir, std::string_view fileName);

}  // namespace tolvane
