// The request log: one line per event to the local system log, identity "tolvane", facility kern.
//
//   co_await logger(kSyslogPaths, Severity::err, 404, "Invalid request, someone probing?",
//                   request);
//   // <3>Dec 16 03:40:00 tolvane[812]: [::1]:50522 GET localhost:8080 /x 404 Invalid request, ...
#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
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

// "peer method host target code message", the text of one log line.
std::string logLine(int code, std::string_view message, const http::Request& request);

// "<priority>Mmm dd hh:mm:ss tolvane[pid]: text", with a line feed unless the text ends in one;
// empty for a severity that is neither err nor info. The time-stamp is local time.
std::string syslogRecord(Severity severity, std::string_view text, std::time_t when, int pid);

// `record` cut to at most `limit` bytes: its head, as much of the text as fits, then
// "... [N bytes cut]" and a line feed, N counting the bytes of the record before its final line
// feed that were left out. Never cuts inside the head or a UTF-8 sequence; empty when `limit`
// leaves no room for any text.
std::string cutRecord(std::string_view record, std::size_t limit);

// The line text as standard error gets it when the log cannot take it: one final line feed
// dropped (the diagnostic ends the line itself) and a tab in front of every continuation line, so
// that no line of a message can pass for an entry of its own.
std::string fallbackText(std::string_view text);

// Writes one record to the first of `sockets` that accepts a connection (kSyslogPaths in
// production), without blocking the thread: the calling coroutine waits for its line at most
// limits::kLogDeliveryTime. Where no socket accepts, or the line cannot be delivered in that time,
// it goes to standard error instead, so the reply still goes out and nothing is lost.
boost::asio::awaitable<void> logger(std::span<const std::string_view> sockets, Severity severity,
                                    int code, std::string_view message,
                                    const http::Request& request);

}  // namespace tolvane
