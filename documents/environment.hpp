// What the endpoints read besides the request: the template directory, the log sockets, the
// resolver settings and the profile signer, if any. Built once during start-up, before the listener opens, and never changed
// after; tests build one around a temporary directory, log socket and stub name server.
//
//   const Environment env{.TemplateDir = "/usr/share/tolvane/templates/"};
//   co_await configHandler(env, w, request);
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "platform/dns/lookup.hpp"
#include "platform/sign/signer.hpp"
#include "requestlog/logger.hpp"

namespace tolvane {

struct Environment {
  const std::string TemplateDir;  // ends with "/"; the success lines quote it
  const std::span<const std::string_view> LogSockets = kSyslogPaths;
  const dns::ResolverSettings Resolver{};  // the defaults read the system's configuration
  // Set when iOS profiles are signed. The one thing endpoints change: the signer swaps its pair
  // when the files are renewed, under its own lock.
  sign::Signer* const Signing = nullptr;
};

}  // namespace tolvane
