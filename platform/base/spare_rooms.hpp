// The rooms (allocated capacity) of short-lived strings, kept per thread between one use and the
// next. A request's buffers are made and dropped on its I/O thread, one request after another. A
// room past the allocator's per-thread caches (a short reply's body) or one that grows (a head
// read in pieces) costs much less taken and given back than allocated and freed; for a small
// string the two cost about the same, so only such buffers use it. At most limits::kSpareRooms
// rooms of at most limits::kSpareRoomBytes are kept per thread.
//
//   std::string head = base::takeRoom(256);  // empty, capacity at least 256
//   ...
//   base::giveRoom(head);                     // `head` is left empty; its room kept or freed
#pragma once

#include <cstddef>
#include <string>

namespace tolvane::base {

// An empty string with room for at least `bytes`: a kept room of the smallest of a few sizes that
// fits, else a new room of that size (or of `bytes`, over the largest size).
std::string takeRoom(std::size_t bytes);

// Keeps `s`'s room for a later takeRoom on this thread, or frees it when the room is too large
// or the thread keeps enough already; `s` is left empty either way.
void giveRoom(std::string& s);

// How many rooms this thread keeps now.
std::size_t keptRooms();

}  // namespace tolvane::base
