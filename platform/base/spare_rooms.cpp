#include "platform/base/spare_rooms.hpp"

#include <array>
#include <bit>
#include <utility>

#include "platform/base/limits.hpp"

namespace tolvane::base {
namespace {

// Rooms come in a few sizes, each kept in a stack of its own: a room of a size fits any string
// up to it, so taking one is a pop, with no search. A new room is made at its size's full size.
constexpr std::array<std::size_t, 4> kRoomSizes = {64, 256, 1024, limits::kSpareRoomBytes};
static_assert(kRoomSizes.back() == limits::kSpareRoomBytes);
constexpr std::size_t kRoomsPerSize = limits::kSpareRooms / kRoomSizes.size();

// Set once the thread's rooms are destroyed at its exit: a string given back after them (one
// held by a static object, say) frees its room instead.
thread_local bool roomsGone = false;

struct RoomStack {
  std::array<std::string, kRoomsPerSize> Rooms;
  std::size_t Count = 0;
};

struct SpareRooms {
  std::array<RoomStack, kRoomSizes.size()> Sizes;

  ~SpareRooms() { roomsGone = true; }
};

thread_local SpareRooms spareRooms;

constexpr std::size_t kNoSize = kRoomSizes.size();

// The sizes are 64 bytes times powers of four: a size's index follows from the bit width.
static_assert(kRoomSizes[0] == 64 && kRoomSizes[1] == 256 && kRoomSizes[2] == 1024 &&
              kRoomSizes[3] == 4096);

// The smallest size that holds `bytes`; kNoSize over the largest.
std::size_t sizeFor(std::size_t bytes) {
  if (bytes <= kRoomSizes[0]) return 0;
  if (bytes > kRoomSizes.back()) return kNoSize;
  return static_cast<std::size_t>(std::bit_width(bytes - 1) - 5) / 2;
}

// The largest size a room of `capacity` holds; kNoSize under the smallest or over the largest.
std::size_t sizeHeldBy(std::size_t capacity) {
  if (capacity < kRoomSizes[0] || capacity > kRoomSizes.back()) return kNoSize;
  return static_cast<std::size_t>(std::bit_width(capacity) - 7) / 2;
}

}  // namespace

std::string takeRoom(std::size_t bytes) {
  // What fits a string's own inline room needs none.
  if (bytes <= std::string().capacity()) return {};
  const std::size_t size = sizeFor(bytes);
  if (size != kNoSize && !roomsGone) {
    RoomStack& stack = spareRooms.Sizes[size];
    if (stack.Count > 0) return std::move(stack.Rooms[--stack.Count]);
  }
  std::string out;
  out.reserve(size == kNoSize ? bytes : kRoomSizes[size]);
  return out;
}

void giveRoom(std::string& s) {
  const std::size_t capacity = s.capacity();
  // A string of no more than its own inline room has nothing to give.
  if (capacity <= std::string().capacity()) {
    s.clear();
    return;
  }
  const std::size_t size = sizeHeldBy(capacity);
  if (size == kNoSize || roomsGone || spareRooms.Sizes[size].Count == kRoomsPerSize) {
    std::string().swap(s);
    return;
  }
  RoomStack& stack = spareRooms.Sizes[size];
  s.clear();
  // Into an empty slot: the room moves, and `s` is left empty.
  stack.Rooms[stack.Count++] = std::move(s);
}

std::size_t keptRooms() {
  if (roomsGone) return 0;
  std::size_t count = 0;
  for (const RoomStack& stack : spareRooms.Sizes) count += stack.Count;
  return count;
}

}  // namespace tolvane::base
