// What the endpoints read besides the request: the template directory, the log sockets and the
// resolver settings. Built once during start-up, before the listener opens, and never changed
// after; tests build one around a temporary directory, log socket and stub name server.
//
//   const Environment env{.TemplateDir = "/usr/share/tolvane/templates/"};
//   co_await configHandler(env, w, request);
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/dns/lookup.hpp"
#include "requestlog/logger.hpp"

namespace tolvane {

struct Environment {
  const std::string TemplateDir;  // ends with "/"; the success lines quote it
  const std::span<const std::string_view> LogSockets = kSyslogPaths;
  const dns::ResolverSettings Resolver{};  // the defaults read the system's configuration
  // The success lines' text, made once here rather than for every request.
  const std::string SuccessText = ":-) " + TemplateDir;
};

}  // namespace tolvane
