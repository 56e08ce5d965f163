#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace murmurel {

// A fixed set of threads that split one loop at a time between them. The caller takes
// part in the loop, so a pool of size 1 has no thread of its own. Loops of concurrent
// callers run one after the other.
//
// A decoder step is a chain of a few dozen loops of some tens of microseconds each, so
// opening and closing a loop must cost far less than a wake-up through the kernel: an
// idle worker spins on the loop counter for a short while before it sleeps, and the
// caller makes a system call only when a worker has gone to sleep. Work is handed out
// in chunks: each thread has a share of them with a counter of its own (a counter all
// threads claimed from would pass its cache line from core to core dozens of times per
// loop), and a thread done with its share takes what is left of the others'. The caller
// waits only for workers that joined the loop, so a worker that the kernel has
// descheduled on a busy machine costs the loop nothing unless it holds a chunk.
class WhisperThreadPool {
 public:
  explicit WhisperThreadPool(int threads);
  ~WhisperThreadPool();
  WhisperThreadPool(const WhisperThreadPool&) = delete;
  WhisperThreadPool& operator=(const WhisperThreadPool&) = delete;

  int size() const { return static_cast<int>(workers_.size()) + 1; }

  // Calls body(begin, end) over disjoint ranges that cover [0, count), each at least
  // `grain` long (except the last), and returns when all have run. An exception thrown
  // by a body is rethrown here after every range has finished.
  void parallelFor(int64_t count, int64_t grain, const std::function<void(int64_t, int64_t)>& body);

  // Loops opened so far, and how often a worker had to be woken through the kernel:
  // what the benchmarks report about the pool's overhead.
  uint64_t loopCount() const { return loops_.load(std::memory_order_relaxed); }
  uint64_t wakeCount() const { return wakes_.load(std::memory_order_relaxed); }

 private:
  void workerLoop(int seat);
  // Runs the chunks of share `seat`, then whatever is left of the others'.
  void runChunks(int seat);
  uint32_t awaitNextLoop(uint32_t seen);

  // The chunks of one thread's share not yet claimed: [next, end).
  struct alignas(64) Share {
    std::atomic<int64_t> next{0};
    int64_t end = 0;
  };

  std::vector<std::thread> workers_;
  std::mutex callerMutex_;  // one loop at a time

  // Odd while a loop is open; every open and every close adds one.
  alignas(64) std::atomic<uint32_t> generation_{0};
  alignas(64) std::atomic<int> joined_{0};    // workers inside the current loop
  alignas(64) std::atomic<int> sleepers_{0};  // workers parked in generation_.wait
  std::atomic<bool> stopping_{false};
  std::atomic<uint64_t> loops_{0};
  std::atomic<uint64_t> wakes_{0};

  // The current loop: written by the caller before it opens the loop, read only by
  // workers that joined it, left alone until every one of them has left.
  const std::function<void(int64_t, int64_t)>* body_ = nullptr;
  int64_t count_ = 0;
  int64_t chunk_ = 1;
  std::unique_ptr<Share[]> shares_;  // one per thread, the caller's first
  std::mutex errorMutex_;
  std::exception_ptr error_;
};

}  // namespace murmurel
