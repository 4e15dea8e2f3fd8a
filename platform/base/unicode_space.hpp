// White space in the Unicode sense, for values people type: option values and paths.
//
//   std::string_view dir = base::trimSpace("\u00A0 /srv/templates \n");  // "/srv/templates"
#pragma once

#include <string_view>

namespace tolvane::base {

// White space in the Unicode sense removed from both ends; bytes that are not valid UTF-8 stay.
std::string_view trimSpace(std::string_view text);

}  // namespace tolvane::base
