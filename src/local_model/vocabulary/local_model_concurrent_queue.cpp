#include "local_model/vocabulary/local_model_concurrent_queue.h"

#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

#include "base/background_executor.h"

namespace murmurel {

namespace {
// How long a pool thread waits for work before it ends. Only affects how many threads
// sit around, never what runs.
constexpr std::chrono::seconds kIdleLifetime{30};
}  // namespace

struct LocalModelConcurrentQueue::State {
  State(std::string label, std::string threadName) : label(std::move(label)), threads(std::move(threadName)) {}

  const std::string label;
  BackgroundExecutor threads;
  std::mutex mutex;
  std::condition_variable available;
  struct Item {
    std::uint64_t ticket;
    std::function<void()> work;
  };
  std::deque<Item> work;
  std::uint64_t lastTicket = 0;
  std::size_t idle = 0;

  // Each thread owns a reference, so the state outlives a queue object that goes away
  // while its threads still drain work.
  static void run(std::shared_ptr<State> self) {
    std::unique_lock lock(self->mutex);
    for (;;) {
      if (!self->work.empty()) {
        std::function<void()> next = std::move(self->work.front().work);
        self->work.pop_front();
        lock.unlock();
        next();
        next = nullptr;  // captured state goes before the lock is taken again
        lock.lock();
        continue;
      }
      ++self->idle;
      bool woken = self->available.wait_for(lock, kIdleLifetime, [&] { return !self->work.empty(); });
      --self->idle;
      if (!woken) return;
    }
  }
};

LocalModelConcurrentQueue::LocalModelConcurrentQueue(std::string label, std::string threadName)
    : state_(std::make_shared<State>(std::move(label), std::move(threadName))) {}

LocalModelConcurrentQueue::~LocalModelConcurrentQueue() = default;

const std::string& LocalModelConcurrentQueue::label() const { return state_->label; }

void LocalModelConcurrentQueue::post(std::function<void()> work) {
  bool spawn = false;
  std::uint64_t ticket = 0;
  {
    std::lock_guard lock(state_->mutex);
    ticket = ++state_->lastTicket;
    state_->work.push_back(State::Item{ticket, std::move(work)});
    // Every queued item needs a waiting thread of its own; when there are fewer idle
    // threads than items, start one more.
    spawn = state_->work.size() > state_->idle;
  }
  if (!spawn) {
    state_->available.notify_one();
    return;
  }
  try {
    state_->threads.start([state = state_] { State::run(state); });
  } catch (...) {
    // No thread for it: the item is taken back, unless a thread already took it, so
    // that a caller who is told it failed can do the work itself without doing it twice.
    std::unique_lock lock(state_->mutex);
    for (auto it = state_->work.begin(); it != state_->work.end(); ++it) {
      if (it->ticket != ticket) continue;
      std::function<void()> dropped = std::move(it->work);
      state_->work.erase(it);
      lock.unlock();
      throw;
    }
  }
}

LocalModelConcurrentQueue& LocalModelConcurrentQueue::cancellation() {
  // Deliberately leaked: handlers may be posted during static destruction.
  static auto* queue = new LocalModelConcurrentQueue("com.murmurel.model-lifecycle.cancellation", "model-cancel");
  return *queue;
}

LocalModelConcurrentQueue& LocalModelConcurrentQueue::tasks() {
  static auto* queue = new LocalModelConcurrentQueue("com.murmurel.model-lifecycle.tasks", "model-tasks");
  return *queue;
}

}  // namespace murmurel
