#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace murmurel {

// A fixed set of threads that split one loop at a time between them. The caller takes
// part in the loop, so a pool of size 1 has no thread of its own. Loops of concurrent
// callers run one after the other.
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

 private:
  void workerLoop();
  void runChunks();

  std::vector<std::thread> workers_;
  std::mutex callerMutex_;  // one loop at a time

  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  uint64_t generation_ = 0;
  bool stopping_ = false;
  int busy_ = 0;

  // The current loop; written under mutex_ before the generation changes.
  const std::function<void(int64_t, int64_t)>* body_ = nullptr;
  int64_t count_ = 0;
  int64_t chunk_ = 1;
  int64_t next_ = 0;  // guarded by mutex_
  std::exception_ptr error_;
};

}  // namespace murmurel
