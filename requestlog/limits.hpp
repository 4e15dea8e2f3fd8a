// The request log's bounds, in one place.
//
//   timer.expires_at(std::chrono::steady_clock::now() + limits::kLogDeliveryTime);
#pragma once

#include <chrono>
#include <cstddef>

#include "platform/base/limits.hpp"
#include "platform/http/limits.hpp"

namespace tolvane::requestlog::limits {

// Connecting to the log socket and sending one record, the reconnect and retry included. A line
// not delivered by then goes to standard error, so a log daemon that stops reading delays each
// request by this much at most.
inline constexpr std::chrono::milliseconds kLogDeliveryTime{1000};

// While the server stops, a line gives up waiting this long before the stop cuts its request off
// (http::limits::kStopTimeout), so its reply still has time to go out; it goes to standard error.
inline constexpr std::chrono::milliseconds kLogBeforeCutOff{250};

// A record the datagram socket refuses as too long is cut and retried at most this many times,
// each time at most half as long.
inline constexpr int kLogCutAttempts = 8;

// Log sockets waiting at once for a log daemon that is slow to read, each holding its descriptor
// for up to kLogDeliveryTime. They come out of the descriptors the server keeps in reserve; a line
// that finds them all taken closes its socket and waits without one (looking every
// kLogPlacePoll) for a place, within its own delivery time, then goes to standard error.
inline constexpr int kLogWaitingSockets = 16;
static_assert(kLogWaitingSockets <= static_cast<int>(http::limits::kReservedDescriptors) / 4);
inline constexpr std::chrono::milliseconds kLogPlacePoll{10};

// When no log socket accepts a connection (none exists, as in a container), the search is not
// repeated for this long on that thread: lines go straight to standard error, and a log socket
// that appears (a host's /dev/log mounted later) is in use within this time.
inline constexpr std::chrono::milliseconds kLogSearchPause{1000};

// The long fields of a datagram record, each cut to its own bound, so that the code and the
// message survive in every record. Normal lines are far below; the message's bound holds the
// largest Autodiscover body whole, and all of them together stay below the longest datagram a
// default local socket takes (some 208 KiB).
inline constexpr std::size_t kRecordMethodBytes = 1024;
inline constexpr std::size_t kRecordHostBytes = 1024;
inline constexpr std::size_t kRecordTargetBytes = 16 * 1024;
inline constexpr std::size_t kRecordMessageBytes = 96 * 1024;

// The fields of an entry on a line-framed path (standard error, a stream log socket), framed and
// each cut to its own bound; with the entry's head they stay within base::limits::kLineBytes.
inline constexpr std::size_t kLinePeerBytes = 128;
inline constexpr std::size_t kLineMethodBytes = 64;
inline constexpr std::size_t kLineHostBytes = 512;
inline constexpr std::size_t kLineTargetBytes = 2048;
inline constexpr std::size_t kLineMessageBytes = 5120;
// The longest head in front of the fields: "<NNN>Mmm dd hh:mm:ss tolvane[pid]: " on a stream
// socket (the date and time on standard error is shorter), five spaces, a code and a line feed.
inline constexpr std::size_t kLineOverheadBytes = 64;
static_assert(kLinePeerBytes + kLineMethodBytes + kLineHostBytes + kLineTargetBytes +
                  kLineMessageBytes + kLineOverheadBytes <=
              base::limits::kLineBytes);

}  // namespace tolvane::requestlog::limits
