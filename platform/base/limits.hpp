// The bounds of what the base layer holds, in one place.
//
//   if (entry.size() > base::limits::kLineBytes) cut(entry);
#pragma once

#include <chrono>
#include <cstddef>

namespace tolvane::base::limits {

// The most bytes of one entry on a line-framed log path (standard error, a stream log socket),
// its final line feed included. Well under the 16 KiB at which container runtimes split a line
// and the 48 KiB of the journal's stream: a piece of a split line would be read as a line of its
// own, a leading "<N>" as its priority.
inline constexpr std::size_t kLineBytes = 8 * 1024;

// Entries waiting for standard error to take them (a journal or pipe reader that stalls). An
// entry that would go beyond is dropped whole and counted.
inline constexpr std::size_t kStandardErrorQueueBytes = 256 * 1024;

// At exit, how long the entries still waiting may take to go out.
inline constexpr std::chrono::milliseconds kStandardErrorExitFlush{1000};

// Rooms of short-lived strings kept per I/O thread for the next request's (spare_rooms.hpp): a
// request's head and its reply's short body, whose room is past the allocator's per-thread
// caches. A thread serves several requests at once. Only rooms up to kSpareRoomBytes are kept,
// eight of each of four sizes (64 bytes to 4 KiB), so a thread keeps at most 43 KiB.
inline constexpr std::size_t kSpareRooms = 32;
inline constexpr std::size_t kSpareRoomBytes = 4 * 1024;

// The most bytes read from one of the kernel's small text files at start-up (/proc/self/cgroup, a
// cgroup's cpu.max): one past it and the file is left unread.
inline constexpr std::size_t kSystemFileBytes = 4 * 1024;

}  // namespace tolvane::base::limits
