#include "worker/engines/whisper_thread_pool.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace murmurel {

namespace {

// How long an idle worker keeps polling before it parks in the kernel. Longer than the
// gaps between the loops of one decoder step (the sampling of the next token included),
// short enough that an idle engine gives its processors back at once.
constexpr auto kSpinTime = std::chrono::microseconds(300);
// How long the caller polls for the last workers of a loop before it starts yielding
// its processor to them (they may be waiting for it on a busy machine).
constexpr auto kCallerSpinTime = std::chrono::microseconds(50);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#else
  std::this_thread::yield();
#endif
}

}  // namespace

WhisperThreadPool::WhisperThreadPool(int threads) : shares_(std::make_unique<Share[]>(static_cast<size_t>(std::max(1, threads)))) {
  for (int i = 1; i < std::max(1, threads); ++i) workers_.emplace_back([this, i] { workerLoop(i); });
}

WhisperThreadPool::~WhisperThreadPool() {
  stopping_.store(true);
  generation_.fetch_add(2);  // a change every worker notices, open or closed alike
  generation_.notify_all();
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
  body_ = &body;
  count_ = count;
  // About four chunks per thread balances uneven rows and threads the kernel runs late.
  const int64_t threads = size();
  const int64_t perThread = (count + threads * 4 - 1) / (threads * 4);
  chunk_ = std::max(grain, perThread);
  // Chunks numbered 0 … chunks − 1, dealt out to the threads in runs of (nearly) equal length.
  const int64_t chunks = (count + chunk_ - 1) / chunk_;
  for (int64_t t = 0; t < threads; ++t) {
    shares_[static_cast<size_t>(t)].next.store(chunks * t / threads, std::memory_order_relaxed);
    shares_[static_cast<size_t>(t)].end = chunks * (t + 1) / threads;
  }
  error_ = nullptr;
  loops_.fetch_add(1, std::memory_order_relaxed);

  const uint32_t open = generation_.load(std::memory_order_relaxed) + 1;
  generation_.store(open);  // publishes the fields above to every worker that sees it
  if (sleepers_.load() > 0) {
    wakes_.fetch_add(1, std::memory_order_relaxed);
    generation_.notify_all();
  }
  runChunks(0);
  // Every index is claimed. Close the loop so that no worker joins any more, then wait
  // for those inside: they run their last chunks or leave with nothing to do. Both
  // sides use sequentially consistent operations on generation_ and joined_, so a
  // worker either is counted here or sees the loop closed.
  generation_.store(open + 1);
  const auto spinUntil = std::chrono::steady_clock::now() + kCallerSpinTime;
  for (int polls = 0; joined_.load() != 0; ++polls) {
    if (polls < 64 || std::chrono::steady_clock::now() < spinUntil) {
      cpuRelax();
    } else {
      std::this_thread::yield();
    }
  }
  body_ = nullptr;
  if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
}

void WhisperThreadPool::runChunks(int seat) {
  const int threads = size();
  for (int i = 0; i < threads; ++i) {
    Share& share = shares_[static_cast<size_t>((seat + i) % threads)];
    // A look first: a share that is used up costs no write to its cache line.
    while (share.next.load(std::memory_order_relaxed) < share.end) {
      const int64_t chunk = share.next.fetch_add(1, std::memory_order_relaxed);
      if (chunk >= share.end) break;
      const int64_t begin = chunk * chunk_;
      const int64_t end = std::min(count_, begin + chunk_);
      try {
        (*body_)(begin, end);
      } catch (...) {
        std::lock_guard lock(errorMutex_);
        if (!error_) error_ = std::current_exception();
      }
    }
  }
}

uint32_t WhisperThreadPool::awaitNextLoop(uint32_t seen) {
  const auto spinUntil = std::chrono::steady_clock::now() + kSpinTime;
  for (int polls = 0;; ++polls) {
    const uint32_t now = generation_.load(std::memory_order_acquire);
    if (now != seen) return now;
    cpuRelax();
    if ((polls & 63) == 63 && std::chrono::steady_clock::now() >= spinUntil) break;
  }
  sleepers_.fetch_add(1);
  uint32_t now;
  while ((now = generation_.load()) == seen) generation_.wait(seen);
  sleepers_.fetch_sub(1);
  return now;
}

void WhisperThreadPool::workerLoop(int seat) {
  // Not the current value: a thread that starts late must still notice every change
  // since the pool was made, the destructor's included.
  uint32_t seen = 0;
  for (;;) {
    seen = awaitNextLoop(seen);
    if (stopping_.load()) return;
    if ((seen & 1u) == 0) continue;  // a loop that closed before this worker came to it
    joined_.fetch_add(1);
    if (generation_.load() == seen) runChunks(seat);
    joined_.fetch_sub(1);
  }
}

}  // namespace murmurel
