#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "base/task_pool.h"

namespace murmurel {

namespace detail {

// The order of a serial queue: items run one at a time in the order posted, each on
// whichever pool thread is free. Shared by the work in flight, so that an item may run
// on after the queue object went.
class Sequence : public std::enable_shared_from_this<Sequence> {
 public:
  Sequence(TaskPool& pool, std::string label);

  const std::string& label() const { return label_; }

  // False when the pool is shut down; the work is then dropped.
  bool post(std::function<void()> work);
  // True on the thread that runs one of this sequence's items, during the item.
  bool isCurrent() const;
  // Blocks until nothing is queued or running; from one of its own items, returns at once.
  void waitUntilIdle();
  TaskPool& pool() const { return pool_; }

 private:
  void runNext();

  TaskPool& pool_;
  const std::string label_;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace detail

// A serial dispatch queue: posted work runs in FIFO order, never two items at once, on
// the threads of a pool (a sequence, not a thread of its own). The destructor waits for
// what is already queued, and for what that posts meanwhile.
class SerialQueue {
 public:
  SerialQueue(TaskPool& pool, std::string label);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  const std::string& label() const { return sequence_->label(); }

  void post(std::function<void()> work);

  // Runs `work` on the queue and waits for its result (exceptions are rethrown here).
  // Called from one of the queue's own items it runs inline instead of deadlocking;
  // called from another pool thread, the pool lends a thread for the wait. Work that the
  // pool drops unrun (it takes no more work) throws std::future_error here, never leaves
  // the caller waiting.
  template <typename F>
  auto sync(F&& work) -> std::invoke_result_t<F&> {
    if (isCurrent()) return work();
    bool started = false;
    return runAndWait(work, started).get();
  }

  // sync() for callers that must not throw for want of a pool (destructors, a logger
  // that never fails): when the pool drops the work unrun, it runs here, on the calling
  // thread, instead. Nothing of the queue runs then: the pool refuses every post once it
  // stops. Only a pool that could not start a thread this once may take a later post, so
  // the work must also be safe beside the queue's other items. The work's own
  // exceptions are rethrown as by sync().
  template <typename F>
  auto syncOrRunHere(F&& work) -> std::invoke_result_t<F&> {
    if (isCurrent()) return work();
    bool started = false;
    auto result = runAndWait(work, started);
    // Ready either way: with the work's outcome, or broken because the item was dropped.
    // The future's state orders `started` before this read.
    try {
      return result.get();
    } catch (const std::future_error&) {
      if (started) throw;
    }
    return work();
  }

  // True when called from one of this queue's items.
  bool isCurrent() const;

 private:
  // Posts a call of `work` and waits until it has run (`started` then true) or the pool
  // has dropped it unrun, whose promise is then broken: the item owns its task. The item
  // uses the references only while it runs, and the wait ends only once it has run or
  // been dropped, so the caller's frame outlives every use. Called from another pool
  // thread, the pool lends a thread for the wait.
  template <typename F>
  auto runAndWait(F& work, bool& started) -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>([&work, &started]() -> R {
      started = true;
      return work();
    });
    auto result = task->get_future();
    post([task = std::move(task)] { (*task)(); });
    TaskPool::BlockingScope waiting;
    result.wait();
    return result;
  }

  std::shared_ptr<detail::Sequence> sequence_;
};

}  // namespace murmurel
