#pragma once

#include <functional>
#include <memory>
#include <string>

namespace murmurel {

class TaskPool;

// A concurrent queue for the lifecycle's fire-and-forget work: items run on threads of
// the task pool it is handed, never on the poster's thread, in no defined order and
// possibly at the same time. Items are the pool's blocking work, so a handler that
// blocks never holds up another.
//
// Work that is posted may outlive the queue (it is the pool's once posted), so a queue
// needs to live only as long as whoever posts to it; the pool must outlive the work.
class LocalModelConcurrentQueue {
 public:
  // `threadName` is what its pool threads are called (at most 15 bytes are kept).
  LocalModelConcurrentQueue(TaskPool& pool, std::string label, std::string threadName);
  ~LocalModelConcurrentQueue();
  LocalModelConcurrentQueue(const LocalModelConcurrentQueue&) = delete;
  LocalModelConcurrentQueue& operator=(const LocalModelConcurrentQueue&) = delete;

  const std::string& label() const;
  TaskPool& pool() const { return pool_; }

  // `work` must not throw. Throws when the pool is shut down or no thread can be
  // started for the work (which is then not run); nothing else of it is left behind.
  void post(std::function<void()> work);

  // The unstructured tasks of the lifecycle over `pool`: the sides of a deadline race
  // and the releases of leases that were dropped unreleased:
  // "com.murmurel.model-lifecycle.tasks".
  static LocalModelConcurrentQueue tasksOn(TaskPool& pool);
  // Runs the operation handles' cancellation handlers over `pool`:
  // "com.murmurel.model-lifecycle.cancellation".
  static LocalModelConcurrentQueue cancellationOn(TaskPool& pool);

 private:
  TaskPool& pool_;
  const std::string label_;
  const std::string threadName_;
};

}  // namespace murmurel
