#include "documents/config.hpp"

namespace tolvane {

Config configFor(std::string_view address) {
  const std::size_t at = address.find('@');
  std::string domain =
      at == std::string_view::npos ? std::string() : std::string(address.substr(at + 1));
  return Config{std::move(domain), std::string(address), ""};
}

Config configForOwned(std::string&& address) {
  const std::size_t at = address.find('@');
  std::string domain = at == std::string::npos ? std::string() : address.substr(at + 1);
  return Config{std::move(domain), std::move(address), ""};
}

std::array<text::Field, 3> templateFields(const Config& config) {
  return {{{"Domain", config.Domain}, {"Email", config.Email}, {"Schema", config.Schema}}};
}

}  // namespace tolvane
