// The record every template receives, and how an address becomes one.
//
//   Config config = configFor(std::move(accepted));  // as validateDomain gave it back
//   // Domain "example.com", Email "jo@example.com", Schema ""
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/text/template.hpp"

namespace tolvane {

struct ValidatedAddress;

struct Config {
  std::string Domain;  // the part of the address after the "@", as received
  std::string Email;   // the whole address, as received
  std::string Schema;  // never filled: every template receives it empty
};

// The record for an address the domain check accepted: its address and domain, storage and all.
Config configFor(ValidatedAddress&& accepted);

// What a template's .Email holds when a client asked without an address: the account-configuration
// format's own placeholder, which the client replaces with its user's address.
inline constexpr std::string_view kEmailAddressPlaceholder = "%EMAILADDRESS%";

// The record for a domain the check accepted on its own, for a client that sent no address: the
// real domain, and the placeholder for the address, so one template serves both kinds of request.
Config configForDomain(ValidatedAddress&& accepted);

// The record for `address` where no domain check stands before it (the template checker), taken
// as received: no case folding, no trimming. The domain is what follows the first "@"; empty when
// there is none.
Config configFor(std::string_view address);

// The record's name as template execution errors show it.
inline constexpr std::string_view kConfigTypeName = "Config";

// The fields a template may name, viewing `config`, which outlives them.
inline constexpr std::size_t kTemplateFieldCount = 3;
// Their names, in the order templateFields gives them; the kept parses are bound to this order.
inline constexpr std::array<std::string_view, kTemplateFieldCount> kTemplateFieldNames = {
    "Domain", "Email", "Schema"};
std::array<text::Field, kTemplateFieldCount> templateFields(const Config& config);

}  // namespace tolvane
