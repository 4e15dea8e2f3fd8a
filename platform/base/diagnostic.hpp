// Lines the server writes to standard error, each behind the local date and time. Never blocks the
// calling thread: a line that standard error cannot take at once waits in a bounded queue and goes
// out, whole, once it can; a line beyond the queue's bound is dropped whole and counted, and the
// count is reported once standard error takes lines again.
//
//   base::diagnostic("accept: too many open files; retrying in 5ms");
//   // 2026/12/16 03:40:00 accept: too many open files; retrying in 5ms
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

namespace tolvane::base {

// Writes "YYYY/MM/DD hh:mm:ss " + line + "\n" to standard error, the line framed (control bytes,
// line feeds included, escaped; see line_frame.hpp) and cut so that the whole entry
// takes at most limits::kLineBytes.
void diagnostic(std::string_view line);

// As diagnostic, for a line framed already (base::appendBounded): only cut, never escaped again.
void diagnosticFramed(std::string_view framedLine);

// Waits until every line handed over so far has gone out (or was dropped), at most `most`; true
// when none is left waiting.
bool flushDiagnostics(std::chrono::milliseconds most);

// Lines dropped since the start because standard error did not take them in time.
std::uint64_t droppedDiagnostics();

}  // namespace tolvane::base
