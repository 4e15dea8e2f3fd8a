// Text made safe for a line-framed log (standard error, a stream log socket), where a line feed
// ends an entry and a reader may split a long line or take a leading "<N>" as a priority: every
// control byte but the tab (the line feed included), DEL and the backslash are written as "\xNN"
// (two lower-case hex digits), so one text is one line and "\x" in it always starts an escape;
// and a text too long is cut with "... [N bytes cut]", N counting the bytes of the text left out.
//
//   std::string line;
//   base::appendBounded(line, body, 4096, true);  // "a\r\nb" -> "a\x0d\x0ab"
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tolvane::base {

// Appends `text` to `out`, framed as above when `frame` is true (else as it is), and cut where it
// would take more than `most` bytes: as much of it as fits before the marker, never half a UTF-8
// sequence or half an escape. Appends nothing when `most` leaves no room for the marker.
void appendBounded(std::string& out, std::string_view text, std::size_t most, bool frame);

// `text` framed and cut to `most` bytes.
std::string framed(std::string_view text, std::size_t most);

}  // namespace tolvane::base
