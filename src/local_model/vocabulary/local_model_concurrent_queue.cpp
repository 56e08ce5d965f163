#include "local_model/vocabulary/local_model_concurrent_queue.h"

#include <system_error>
#include <utility>

#include "base/task_pool.h"

namespace murmurel {

LocalModelConcurrentQueue::LocalModelConcurrentQueue(TaskPool& pool, std::string label, std::string threadName)
    : pool_(pool), label_(std::move(label)), threadName_(std::move(threadName)) {}

LocalModelConcurrentQueue::~LocalModelConcurrentQueue() = default;

const std::string& LocalModelConcurrentQueue::label() const { return label_; }

void LocalModelConcurrentQueue::post(std::function<void()> work) {
  // Blocking work of the pool: a handler that blocks holds up no other work, and no
  // item waits for a free thread.
  if (!pool_.postBlocking(std::move(work), threadName_)) {
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                            "the task pool is shut down");
  }
}

LocalModelConcurrentQueue LocalModelConcurrentQueue::tasksOn(TaskPool& pool) {
  return LocalModelConcurrentQueue(pool, "com.murmurel.model-lifecycle.tasks", "model-tasks");
}

LocalModelConcurrentQueue LocalModelConcurrentQueue::cancellationOn(TaskPool& pool) {
  return LocalModelConcurrentQueue(pool, "com.murmurel.model-lifecycle.cancellation", "model-cancel");
}

}  // namespace murmurel
