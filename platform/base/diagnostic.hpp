// Lines the server writes to standard error, each behind the local date and time. Never blocks the
// calling thread: a line that standard error cannot take at once is dropped.
//
//   base::diagnostic("accept: too many open files; retrying in 5ms");
//   // 2026/12/16 03:40:00 accept: too many open files; retrying in 5ms
#pragma once

#include <string_view>

namespace tolvane::base {

// Writes "YYYY/MM/DD hh:mm:ss " + line + "\n" to standard error in one write. When standard error
// is a socket, pipe or FIFO that is full (a stalled journal reader), the line is dropped.
void diagnostic(std::string_view line);

}  // namespace tolvane::base
