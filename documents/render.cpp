#include "documents/render.hpp"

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
boost::asio::awaitable<void> fail(http::ReplyWriter& w, const http::Request& request,
                                  const std::string& text,
                                  std::span<const std::string_view> logSocketPaths,
                                  std::source_location where = std::source_location::current()) {
  const std::string message = text + "\n";
  http::sendError(w, 503, message, where);
  co_await logger(Severity::err, 503, message, request, logSocketPaths);
}

}  // namespace

boost::asio::awaitable<void> renderTemplate(http::ReplyWriter& w, const http::Request& request,
                                            std::string_view fileName, const Config& config) {
  return renderTemplate(w, request, fileName, config, kSyslogPaths);
}

boost::asio::awaitable<void> renderTemplate(http::ReplyWriter& w, const http::Request& request,
                                            std::string_view fileName, const Config& config,
                                            std::span<const std::string_view> logSocketPaths) {
  std::string path = templateDir();
  path.append(fileName);
  TemplateFile file = readTemplateFile(path);
  if (!file.Error.empty()) {
    co_await fail(w, request, file.Error, logSocketPaths);
    co_return;
  }
  text::Parsed parsed = text::parse(fileName, std::move(file.Data));
  if (!parsed.Error.empty()) {
    co_await fail(w, request, parsed.Error, logSocketPaths);
    co_return;
  }
  const text::Field fields[] = {
      {"Domain", config.Domain}, {"Email", config.Email}, {"Schema", config.Schema}};
  std::string error = text::execute(parsed.Tmpl, "Config", fields,
                                    [&w](std::string_view piece) { w.write(piece); });
  if (!error.empty()) {
    co_await fail(w, request, error, logSocketPaths);
    co_return;
  }
  // Named, not a temporary: g++ 12 destroys temporaries in a co_await operand twice.
  const std::string success = ":-) " + templateDir();
  co_await logger(Severity::info, 200, success, request, logSocketPaths);
}

}  // namespace tolvane
