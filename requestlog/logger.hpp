// The request log: one line per event to the local system log, identity "tolvane", facility kern.
//
//   logger(Severity::err, 404, "Invalid request, someone probing?", request);
//   // <3>Dec 16 03:40:00 tolvane[812]: [::1]:50522 GET localhost:8080 /x 404 Invalid request, ...
#pragma once

#include <array>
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

// Writes one record to the first log socket that accepts a connection. Where none does, the line
// goes to standard error instead, so the reply still goes out and nothing is lost.
void logger(Severity severity, int code, std::string_view message, const http::Request& request);

// The same with the socket paths as a seam for tests.
void logger(Severity severity, int code, std::string_view message, const http::Request& request,
            std::span<const std::string_view> socketPaths);

}  // namespace tolvane
