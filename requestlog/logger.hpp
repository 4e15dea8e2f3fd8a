// The request log: one line per event to the local system log, identity "tolvane", facility kern.
//
//   co_await logger(kSyslogPaths, Severity::err, 404, "Invalid request, someone probing?",
//                   request);
//   // <3>Dec 16 03:40:00 tolvane[812]: [::1]:50522 GET localhost:8080 /x 404 Invalid request, ...
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

#include "platform/http/request.hpp"

namespace tolvane {

enum class Severity { err = 3, info = 6 };

// The local sockets tried, datagram first and then stream, in this order.
inline constexpr std::array<std::string_view, 3> kSyslogPaths = {"/dev/log", "/var/run/syslog",
                                                                 "/var/run/log"};

// "peer method host target code message", the text of one datagram record: as received, but with
// the method, host, target and message each cut to its bound in limits.hpp (with "... [N bytes
// cut]"), so that a record always shows the code and the message.
std::string logLine(int code, std::string_view message, const http::Request& request);

// The same line for a line-framed path (standard error, a stream log socket): each field framed
// (control bytes, line feeds included, as \xNN, so the line is one entry; see
// platform/base/line_frame.hpp)
// and cut to its own, smaller bound, the message's own final line feed dropped. With the head of
// an entry it fits base::limits::kLineBytes.
std::string framedLogLine(int code, std::string_view message, const http::Request& request);

// "<priority>Mmm dd hh:mm:ss tolvane[pid]: text", with a line feed unless the text ends in one;
// empty for a severity that is neither err nor info. The time-stamp is local time.
std::string syslogRecord(Severity severity, std::string_view text, std::time_t when, int pid);

// `record` cut to at most `limit` bytes: its head, as much of the text as fits, then
// "... [N bytes cut]" and a line feed, N counting the bytes of the record before its final line
// feed that were left out. Never cuts inside the head or a UTF-8 sequence; empty when `limit`
// leaves no room for any text.
std::string cutRecord(std::string_view record, std::size_t limit);

// Lines logger() wrote, by where they went, since the start; read without a lock.
struct LogLineCounts {
  std::atomic<std::uint64_t> Datagram{0};
  std::atomic<std::uint64_t> Stream{0};
  std::atomic<std::uint64_t> StandardError{0};  // no log socket took the line in time
};
const LogLineCounts& logLineCounts();

// Writes one record to the first of `sockets` that accepts a connection (kSyslogPaths in
// production), without blocking the thread: the calling coroutine waits for its line at most
// limits::kLogDeliveryTime, holding its socket only while one of limits::kLogWaitingSockets
// places is its own. Where no socket accepts, or the line cannot be delivered in that time, it
// goes to standard error instead (framed like a stream record), so the reply still goes out.
// After a search that found no socket, the thread does not search again for
// limits::kLogSearchPause.
boost::asio::awaitable<void> logger(std::span<const std::string_view> sockets, Severity severity,
                                    int code, std::string_view message,
                                    const http::Request& request);

}  // namespace tolvane
