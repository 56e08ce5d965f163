#pragma once

#include <functional>
#include <memory>
#include <string>

namespace murmurel {

// A concurrent queue for the lifecycle's fire-and-forget work: items run on threads of
// the shared task pool, never on the poster's thread, in no defined order and possibly
// at the same time. Items are the pool's blocking work, so a handler that blocks never
// holds up another.
//
// The pool's threads are nobody's to join and the process-wide queues are never
// destroyed, so work may be posted from anywhere, destructors included, at any point of
// the run.
class LocalModelConcurrentQueue {
 public:
  // `threadName` is what its pool threads are called (at most 15 bytes are kept).
  LocalModelConcurrentQueue(std::string label, std::string threadName);
  ~LocalModelConcurrentQueue();
  LocalModelConcurrentQueue(const LocalModelConcurrentQueue&) = delete;
  LocalModelConcurrentQueue& operator=(const LocalModelConcurrentQueue&) = delete;

  const std::string& label() const;

  // `work` must not throw. Throws when no thread can be started for the work (which is
  // then not run); nothing else of it is left behind.
  void post(std::function<void()> work);

  // Runs the operation handles' cancellation handlers:
  // "com.murmurel.model-lifecycle.cancellation".
  static LocalModelConcurrentQueue& cancellation();
  // Runs unstructured tasks: the sides of a deadline race and the releases of leases
  // that were dropped unreleased.
  static LocalModelConcurrentQueue& tasks();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace murmurel
