// What the endpoints read besides the request: the template directory, the log sockets, the
// resolver settings, the accepted exchanger suffixes, the profile signer, if any, and whether
// address-less lookups are served. Built once
// during start-up, before the listener opens, and never changed after; tests build one around a
// temporary directory, log socket and stub name server.
//
//   const Environment env{.TemplateDir = "/usr/share/tolvane/templates/"};
//   Outcome outcome = co_await configHandler(env, w, request);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "domaincheck/suffixes.hpp"
#include "platform/dns/lookup.hpp"
#include "platform/sign/signer.hpp"
#include "requestlog/logger.hpp"

namespace tolvane {

struct Environment {
  const std::string TemplateDir;  // ends with "/"; the success lines quote it
  const std::span<const std::string_view> LogSockets = kSyslogPaths;
  const dns::ResolverSettings Resolver{};  // the defaults read the system's configuration
  // What the most preferred exchanger must end with; the built-in pair unless start-up was given
  // others.
  const std::vector<std::string> MxSuffixes{kAcceptedMxSuffixes.begin(), kAcceptedMxSuffixes.end()};
  // The success lines' text, made once here rather than for every request.
  const std::string SuccessText = ":-) " + TemplateDir;
  // Set when iOS profiles are signed. The one thing endpoints change: the signer swaps its pair
  // when the files are renewed, under its own lock.
  sign::Signer* const Signing = nullptr;
  // -domain_lookups: account configuration asked for without an address is served for the domain
  // the Host names (clients that never send the address), the address left to the client.
  const bool DomainLookups = false;
};

}  // namespace tolvane
