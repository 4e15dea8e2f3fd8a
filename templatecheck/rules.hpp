// The client rules for each rendered document, on libxml2's parse with line numbers.
//
//   checkAutodiscover(rendered, [&](FindingLevel l, int line, auto what, auto effect) { ... });
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "templatecheck/check.hpp"

namespace tolvane::templatecheck {

// Receives one finding about a line of the rendered document (0: the document as a whole).
using Report =
    std::function<void(FindingLevel level, int documentLine, std::string what, std::string effect)>;

// The account-configuration document: well-formed, valid against the RELAX NG schema at
// `schemaPath` (empty: the built-in one), and the stricter rules of mobile clients.
void checkAccountConfig(const std::string& document, const std::string& schemaPath,
                        const Report& report);

// An identifier or UUID of a profile, and the document line it stands on.
struct IdentityValue {
  std::string Key;  // "PayloadIdentifier" or "PayloadUUID"
  std::string Value;
  int Line = 0;
};

// The configuration profile: an XML property list with the keys a device requires. Returns the
// identifiers and UUIDs of the profile and its payloads, for comparing renderings.
std::vector<IdentityValue> checkProfile(const std::string& document, const Report& report);

// The Autodiscover response.
void checkAutodiscover(const std::string& document, const Report& report);

}  // namespace tolvane::templatecheck
