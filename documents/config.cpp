/*
 * Builds the record templates are filled from, splitting a raw address or taking over a checked
 * one.
 */
#include "documents/config.hpp"

#include "domaincheck/validate_domain.hpp"

namespace tolvane {

Config configFor(std::string_view address) {
  const std::size_t at = address.find('@');
  // Without the npos test, npos + 1 wraps to 0 and "nobody" becomes its own domain.
  std::string domain =
      at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
  return Config{std::move(domain), std::string(address), ""};
}

Config configFor(ValidatedAddress&& accepted) {
  return Config{std::move(accepted.Domain), std::move(accepted.Email), ""};
}

Config configForDomain(ValidatedAddress&& accepted) {
  // The caller's accepted Email is just "@" plus the domain, so it is dropped.
  return Config{std::move(accepted.Domain), std::string(kEmailAddressPlaceholder), ""};
}

std::array<text::Field, kTemplateFieldCount> templateFields(const Config& config) {
  // Paired by index: reordering kTemplateFieldNames alone would mislabel values.
  return {{{kTemplateFieldNames[0], config.Domain},
           {kTemplateFieldNames[1], config.Email},
           {kTemplateFieldNames[2], config.Schema}}};
}

}  // namespace tolvane
