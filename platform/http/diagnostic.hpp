// Lines the server writes to standard error, each behind the local date and time.
//
//   http::diagnostic("accept: too many open files; retrying in 5ms");
//   // 2026/12/16 03:40:00 accept: too many open files; retrying in 5ms
#pragma once

#include <string_view>

namespace tolvane::http {

// Writes "YYYY/MM/DD hh:mm:ss " + line + "\n" to standard error in one write.
void diagnostic(std::string_view line);

}  // namespace tolvane::http
