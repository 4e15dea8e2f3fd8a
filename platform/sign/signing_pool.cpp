/*
 * Runs submitted jobs on worker threads started by the first accepted submission. Each accepted
 * job holds a place in InFlight from queueing until it has run and been destroyed. Workers hold
 * Lock to take a job and to give its place back, but not while running it.
 */
#include "platform/sign/signing_pool.hpp"

#include <algorithm>

#include "platform/base/cores.hpp"
#include "platform/sign/limits.hpp"

namespace tolvane::sign {
namespace {

void runJobs(SigningPool& pool) {
  std::unique_lock lock(pool.Lock);
  for (;;) {
    pool.Work.wait(lock, [&] { return !pool.Jobs.empty() || pool.Stopping; });
    // Empty here means Stopping: a worker leaves only once the queue is drained.
    if (pool.Jobs.empty()) return;
    std::function<void()> job = std::move(pool.Jobs.front());
    pool.Jobs.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // whatever the job holds goes before it counts as done
    lock.lock();
    if (--pool.InFlight == 0) pool.Idle.notify_all();
  }
}

}  // namespace

SigningPool::~SigningPool() {
  {
    std::lock_guard lock(Lock);
    Stopping = true;
  }
  Work.notify_all();
  // Joined with Lock released, since workers need it to finish.
  for (std::thread& thread : Threads) thread.join();
}

unsigned signingThreads() {
  // 6 cores give 3 threads; 1 gives 0, raised to 1; 16 give 8, cut to 4.
  return std::clamp(base::usableCores() / 2, 1u, limits::kMostSigningThreads);
}

bool trySubmit(SigningPool& pool, std::function<void()> job) {
  {
    std::lock_guard lock(pool.Lock);
    if (pool.Stopping || pool.InFlight >= limits::kSignaturesInFlight) return false;
    if (pool.Threads.empty()) {
      for (unsigned i = signingThreads(); i > 0; --i) {
        pool.Threads.emplace_back([&pool] { runJobs(pool); });
      }
    }
    ++pool.InFlight;
    pool.Jobs.push_back(std::move(job));
  }
  pool.Work.notify_one();
  return true;
}

void waitIdle(SigningPool& pool) {
  std::unique_lock lock(pool.Lock);
  pool.Idle.wait(lock, [&] { return pool.InFlight == 0; });
}

}  // namespace tolvane::sign
