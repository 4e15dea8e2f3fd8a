// The request log's bounds, in one place.
//
//   timer.expires_at(std::chrono::steady_clock::now() + limits::kLogDeliveryTime);
#pragma once

#include <chrono>
#include <cstddef>

namespace tolvane::limits {

// Connecting to the log socket and sending one record, the reconnect and retry included. A line
// not delivered by then goes to standard error, so a log daemon that stops reading delays each
// request by this much at most.
inline constexpr std::chrono::milliseconds kLogDeliveryTime{1000};

// A record the datagram socket refuses as too long is cut and retried at most this many times,
// each time at most half as long.
inline constexpr int kLogCutAttempts = 8;

}  // namespace tolvane::limits
