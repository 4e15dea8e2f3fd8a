// Signatures made away from the I/O threads: a few threads of their own take signing jobs from a
// bounded queue, so that a flood of signed profiles costs those threads and the queue's places,
// never the time of the threads that serve every other request. A job that finds every place
// taken is refused at once; its caller answers 503.
//
//   if (!sign::trySubmit(pool, [pair, doc] { deliver(sign::signDocument(*pair, doc)); })) busy();
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace tolvane::sign {

// The threads start with the first job. Destroying the pool runs the jobs queued, then joins.
struct SigningPool {
  std::mutex Lock;
  std::condition_variable Work;
  std::condition_variable Idle;
  std::deque<std::function<void()>> Jobs;  // guarded by Lock
  std::size_t InFlight = 0;                // guarded by Lock: queued and running
  bool Stopping = false;                   // guarded by Lock
  std::vector<std::thread> Threads;        // guarded by Lock

  SigningPool() = default;
  SigningPool(const SigningPool&) = delete;
  SigningPool& operator=(const SigningPool&) = delete;
  ~SigningPool();
};

// How many threads sign: half the cores the process may use, at least one and at most
// limits::kMostSigningThreads, so the I/O threads keep the rest.
unsigned signingThreads();

// Queues `job` to run on one of the pool's threads; false, with `job` dropped unrun, when
// limits::kSignaturesInFlight jobs are queued or running already.
bool trySubmit(SigningPool& pool, std::function<void()> job);

// Waits until no job is queued or running.
void waitIdle(SigningPool& pool);

}  // namespace tolvane::sign
