#include "platform/sign/signing_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "platform/sign/limits.hpp"

namespace tolvane::sign {
namespace {

// Jobs run on the pool's threads, never the caller's; once the bound of jobs queued or running is
// reached the next is refused at once (and not run), and a place freed takes a job again.
TEST(SigningPool, RunsJobsOffTheCallerAndRefusesBeyondTheBound) {
  SigningPool pool;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> ran{0};
  std::atomic<int> onCaller{0};
  const auto caller = std::this_thread::get_id();
  auto job = [&] {
    if (std::this_thread::get_id() == caller) ++onCaller;
    released.wait();
    ++ran;
  };
  for (std::size_t i = 0; i < limits::kSignaturesInFlight; ++i) ASSERT_TRUE(trySubmit(pool, job));
  bool refusedRan = false;
  EXPECT_FALSE(trySubmit(pool, [&] { refusedRan = true; }));
  release.set_value();
  waitIdle(pool);
  EXPECT_EQ(ran.load(), static_cast<int>(limits::kSignaturesInFlight));
  EXPECT_EQ(onCaller.load(), 0);
  EXPECT_TRUE(trySubmit(pool, job));
  waitIdle(pool);
  EXPECT_FALSE(refusedRan);
  EXPECT_EQ(ran.load(), static_cast<int>(limits::kSignaturesInFlight) + 1);
}

// The pool's end runs what is queued before its threads go: a request waiting for its signature
// is resumed, never left holding a job that was dropped.
TEST(SigningPool, DestructionRunsQueuedJobs) {
  std::atomic<int> ran{0};
  {
    SigningPool pool;
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(trySubmit(pool, [&] { ++ran; }));
  }
  EXPECT_EQ(ran.load(), 5);
}

}  // namespace
}  // namespace tolvane::sign
