// The template directory: set once during start-up, before the listener opens; read-only after.
#pragma once

#include <string>
#include <string_view>

namespace tolvane {

inline constexpr std::string_view kDefaultTemplateDir = "/usr/share/tolvane/templates/";

// Always ends with "/" once start-up has settled it.
const std::string& templateDir();
void setTemplateDir(std::string dir);

}  // namespace tolvane
