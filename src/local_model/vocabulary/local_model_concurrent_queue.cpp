#include "local_model/vocabulary/local_model_concurrent_queue.h"

#include <system_error>
#include <utility>

#include "base/task_pool.h"

namespace murmurel {

struct LocalModelConcurrentQueue::State {
  State(std::string label, std::string threadName) : label(std::move(label)), threadName(std::move(threadName)) {}

  const std::string label;
  const std::string threadName;
};

LocalModelConcurrentQueue::LocalModelConcurrentQueue(std::string label, std::string threadName)
    : state_(std::make_shared<State>(std::move(label), std::move(threadName))) {}

LocalModelConcurrentQueue::~LocalModelConcurrentQueue() = default;

const std::string& LocalModelConcurrentQueue::label() const { return state_->label; }

void LocalModelConcurrentQueue::post(std::function<void()> work) {
  // Blocking work of the pool: a handler that blocks holds up no other work, and no
  // item waits for a free thread.
  if (!TaskPool::shared().postBlocking(std::move(work), state_->threadName)) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "the task pool is shut down");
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
