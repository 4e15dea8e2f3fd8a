#include "documents/render.hpp"

#include <optional>
#include <source_location>
#include <string>

#include "documents/template_dir.hpp"
#include "documents/template_file.hpp"
#include "platform/text/template.hpp"
#include "requestlog/logger.hpp"

namespace tolvane {
namespace {

// The 503 error reply and its log line. `where` is the caller's, so a warning about a status set
// twice names renderTemplate.
void fail(http::ReplyWriter& w, const http::Request& request, const std::string& text,
          std::span<const std::string_view> logSocketPaths,
          std::source_location where = std::source_location::current()) {
  std::string message = text + "\n";
  http::sendError(w, 503, message, where);
  logger(Severity::err, 503, message, request, logSocketPaths);
}

}  // namespace

void renderTemplate(http::ReplyWriter& w, const http::Request& request, std::string_view fileName,
                    const Config& config) {
  renderTemplate(w, request, fileName, config, kSyslogPaths);
}

void renderTemplate(http::ReplyWriter& w, const http::Request& request, std::string_view fileName,
                    const Config& config, std::span<const std::string_view> logSocketPaths) {
  std::string path = templateDir();
  path.append(fileName);
  TemplateFile file = readTemplateFile(path);
  if (!file.Error.empty()) {
    fail(w, request, file.Error, logSocketPaths);
    return;
  }
  text::Parsed parsed = text::parse(fileName, std::move(file.Data));
  if (!parsed.Error.empty()) {
    fail(w, request, parsed.Error, logSocketPaths);
    return;
  }
  const text::Field fields[] = {
      {"Domain", config.Domain}, {"Email", config.Email}, {"Schema", config.Schema}};
  std::string error = text::execute(parsed.Tmpl, "Config", fields,
                                    [&w](std::string_view piece) { w.write(piece); });
  if (!error.empty()) {
    fail(w, request, error, logSocketPaths);
    return;
  }
  logger(Severity::info, 200, ":-) " + templateDir(), request, logSocketPaths);
}

}  // namespace tolvane
