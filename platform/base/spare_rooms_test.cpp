#include "platform/base/spare_rooms.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <thread>
#include <vector>

#include "platform/base/limits.hpp"

namespace tolvane::base {
namespace {

// Each case on a thread of its own, which starts with no rooms kept.
void onFreshThread(const std::function<void()>& body) {
  std::thread(body).join();
}

std::string withRoom(std::size_t bytes) {
  std::string s;
  s.reserve(bytes);
  s.assign(bytes / 2, 'x');
  return s;
}

TEST(SpareRooms, AGivenRoomComesBackEmptyForAStringItFits) {
  onFreshThread([] {
    std::string small = takeRoom(40);
    std::string large = takeRoom(3000);
    EXPECT_GE(small.capacity(), 40u);
    EXPECT_GE(large.capacity(), 3000u);
    small = "a string of some forty bytes, no more...";
    large.assign(3000, 'x');
    const char* smallRoom = small.data();
    const char* largeRoom = large.data();
    giveRoom(small);
    giveRoom(large);
    EXPECT_TRUE(small.empty() && large.empty());
    EXPECT_EQ(keptRooms(), 2u);

    // Each string takes the room of its own size, not the other.
    std::string taken = takeRoom(2000);
    EXPECT_EQ(taken.data(), largeRoom);
    EXPECT_TRUE(taken.empty());
    EXPECT_EQ(takeRoom(50).data(), smallRoom);
    EXPECT_EQ(keptRooms(), 0u);
    // What fits a string's inline room takes no room at all.
    std::string room = takeRoom(100);
    giveRoom(room);
    EXPECT_EQ(takeRoom(3).capacity(), std::string().capacity());
    EXPECT_EQ(keptRooms(), 1u);
  });
}

// The bounds: no more rooms than the limit, none over the largest size; strings of rooms the pool
// did not make are kept when large enough, freed otherwise.
TEST(SpareRooms, KeepsAtMostTheBoundedNumberOfBoundedRooms) {
  onFreshThread([] {
    std::string huge = takeRoom(limits::kSpareRoomBytes + 1);
    EXPECT_GT(huge.capacity(), limits::kSpareRoomBytes);
    giveRoom(huge);
    EXPECT_EQ(huge.capacity(), std::string().capacity());
    std::string inlineOnly = "short";
    giveRoom(inlineOnly);
    EXPECT_EQ(keptRooms(), 0u);

    for (std::size_t bytes = 16; bytes <= limits::kSpareRoomBytes; bytes *= 2) {
      for (std::size_t i = 0; i < 2 * limits::kSpareRooms; ++i) {
        std::string room = withRoom(bytes);
        giveRoom(room);
        EXPECT_LE(keptRooms(), limits::kSpareRooms);
      }
    }
    EXPECT_EQ(keptRooms(), limits::kSpareRooms);
    std::vector<std::string> taken;
    for (std::size_t bytes = 16; bytes <= limits::kSpareRoomBytes; bytes *= 2) {
      for (std::size_t i = 0; i < limits::kSpareRooms; ++i) {
        taken.push_back(takeRoom(bytes));
        EXPECT_GE(taken.back().capacity(), bytes);
      }
    }
    EXPECT_EQ(keptRooms(), 0u);
  });
}

}  // namespace
}  // namespace tolvane::base
