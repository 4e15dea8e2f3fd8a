// The record every template receives, and how an address becomes one.
//
//   renderTemplate(env, w, request, "config-v1.1.xml.template", configFor("jo@example.com"));
//   // Domain "example.com", Email "jo@example.com", Schema ""
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "platform/text/template.hpp"

namespace tolvane {

struct Config {
  std::string Domain;  // the part of the address after the "@", as received
  std::string Email;   // the whole address, as received
  std::string Schema;  // never filled: every template receives it empty
};

// The record for `address`, taken as received: no case folding, no trimming. The domain is what
// follows the first "@" (the domain check lets through only addresses with exactly one); empty
// when there is none.
Config configFor(std::string_view address);
// The same, taking over the address's storage for Email instead of copying it.
Config configForOwned(std::string&& address);

// The record's name as template execution errors show it.
inline constexpr std::string_view kConfigTypeName = "Config";

// The fields a template may name, viewing `config`, which outlives them.
std::array<text::Field, 3> templateFields(const Config& config);

}  // namespace tolvane
