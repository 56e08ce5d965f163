#include "worker/engines/whisper_thread_pool.h"

#include <algorithm>
#include <utility>

namespace murmurel {

WhisperThreadPool::WhisperThreadPool(int threads) {
  for (int i = 1; i < std::max(1, threads); ++i) workers_.emplace_back([this] { workerLoop(); });
}

WhisperThreadPool::~WhisperThreadPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& worker : workers_) worker.join();
}

void WhisperThreadPool::parallelFor(int64_t count, int64_t grain,
                                    const std::function<void(int64_t, int64_t)>& body) {
  if (count <= 0) return;
  grain = std::max<int64_t>(1, grain);
  if (workers_.empty() || count <= grain) {
    body(0, count);
    return;
  }
  std::lock_guard caller(callerMutex_);
  {
    std::lock_guard lock(mutex_);
    body_ = &body;
    count_ = count;
    // About four chunks per thread balances uneven rows without much locking.
    const int64_t perThread = (count + size() * 4 - 1) / (size() * 4);
    chunk_ = std::max(grain, perThread);
    next_ = 0;
    error_ = nullptr;
    busy_ = static_cast<int>(workers_.size());
    ++generation_;
  }
  wake_.notify_all();
  runChunks();
  std::unique_lock lock(mutex_);
  done_.wait(lock, [this] { return busy_ == 0; });
  body_ = nullptr;
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void WhisperThreadPool::runChunks() {
  for (;;) {
    int64_t begin;
    int64_t end;
    const std::function<void(int64_t, int64_t)>* body;
    {
      std::lock_guard lock(mutex_);
      if (next_ >= count_) return;
      begin = next_;
      end = std::min(count_, begin + chunk_);
      next_ = end;
      body = body_;
    }
    try {
      (*body)(begin, end);
    } catch (...) {
      std::lock_guard lock(mutex_);
      if (!error_) error_ = std::current_exception();
    }
  }
}

void WhisperThreadPool::workerLoop() {
  uint64_t seen = 0;
  for (;;) {
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
    }
    runChunks();
    {
      std::lock_guard lock(mutex_);
      --busy_;
    }
    done_.notify_one();
  }
}

}  // namespace murmurel
