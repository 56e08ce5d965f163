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
//
// One holder of the turn at a time: the pool job that runs the front item (posted or
// running), or a Turn on the thread that made it.
class Sequence : public std::enable_shared_from_this<Sequence> {
 public:
  Sequence(TaskPool& pool, std::string label);

  const std::string& label() const { return label_; }

  // False when the pool is shut down; the work is then dropped.
  bool post(std::function<void()> work);
  // post() for work that its caller runs itself should the pool drop it. When the pool
  // refuses the job that would run `work`, only `work` is dropped, what was posted
  // behind it stays queued, and the turn is handed to the caller (false), who must take
  // it up with a Turn.
  bool postOrHandOverTurn(std::function<void()> work);
  // True on the thread that runs one of this sequence's items, during the item, and on
  // the thread of a Turn while it lives.
  bool isCurrent() const;
  // Blocks until nothing is queued or running and no Turn holds the turn; from one of
  // its own items, returns at once.
  void waitUntilIdle();
  TaskPool& pool() const { return pool_; }

  // The turn, held on the calling thread as an item holds it on a pool thread: while it
  // lives no item of the sequence runs, and the sequence is current on this thread.
  // What is posted meanwhile waits; at the end it gets a pool job, or is dropped when
  // the pool refuses one. So its holder must not wait for an item of the sequence.
  class Turn {
   public:
    // Takes up the turn postOrHandOverTurn handed over (`handedOver`), or else takes it
    // once nobody holds it: the items the pool was handed have run or been dropped, and
    // another Turn has ended.
    Turn(std::shared_ptr<Sequence> sequence, bool handedOver);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

   private:
    std::shared_ptr<Sequence> sequence_;
    const Sequence* outer_;
  };

 private:
  // Appends `work`; true when nobody held the turn, which the caller then holds.
  bool appendTakingTurn(std::function<void()> work);
  // False when the pool refuses it (shut down, or no thread to be had).
  bool postRunner();
  // Gives up the turn after an item or a Turn: what is queued gets a pool job, or is
  // dropped when the pool refuses one.
  void passTurn();
  // Drops everything queued and gives up the turn.
  void dropAll();
  void runNext();

  TaskPool& pool_;
  const std::string label_;
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace detail

// A serial dispatch queue: posted work runs in FIFO order, never two items at once, on
// the threads of a pool (a sequence, not a thread of its own). The destructor waits for
// what is already queued, for what that posts meanwhile, and for work of
// syncOrRunHere() running on its caller's thread.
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
  // that never fails): when the pool drops the work unrun (it takes no more work, or
  // could start no thread), the work runs here, on the calling thread, and holds the
  // queue's turn as an item would: no other item of the queue runs meanwhile, and
  // isCurrent() is true in it (a sync on the queue runs inline). What is posted
  // meanwhile waits for the work, then runs after it or, should the pool refuse it, is
  // dropped. Work whose item was dropped behind others first waits for the turn: until
  // the items the pool was handed have run or been dropped, and another caller's work
  // is done. Hence the work must not wait for an item of its own queue. Either way the
  // work runs once, and its own exceptions are rethrown as by sync().
  template <typename F>
  auto syncOrRunHere(F&& work) -> std::invoke_result_t<F&> {
    if (isCurrent()) return work();
    bool started = false;
    bool turnHandedOver = false;
    auto result = runAndWait(work, started, &turnHandedOver);
    if (!turnHandedOver) {
      // Ready either way: with the work's outcome, or broken because the item was
      // dropped. The future's state orders `started` before this read.
      try {
        return result.get();
      } catch (const std::future_error&) {
        if (started) throw;
      }
    }
    detail::Sequence::Turn turn(sequence_, turnHandedOver);
    return work();
  }

  // True when called from one of this queue's items, or from work of syncOrRunHere()
  // running on its caller's thread.
  bool isCurrent() const;

 private:
  // Posts a call of `work` and waits until it has run (`started` then true) or the pool
  // has dropped it unrun, whose promise is then broken: the item owns its task. The item
  // uses the references only while it runs, and the wait ends only once it has run or
  // been dropped, so the caller's frame outlives every use. Called from another pool
  // thread, the pool lends a thread for the wait. With `turnHandedOver`, a refusal of
  // the pool hands the caller the queue's turn instead (set true, the item dropped).
  template <typename F>
  auto runAndWait(F& work, bool& started, bool* turnHandedOver = nullptr)
      -> std::future<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    auto task = std::make_shared<std::packaged_task<R()>>([&work, &started]() -> R {
      started = true;
      return work();
    });
    auto result = task->get_future();
    std::function<void()> item = [task = std::move(task)] { (*task)(); };
    if (turnHandedOver == nullptr) {
      post(std::move(item));
    } else if (!sequence_->postOrHandOverTurn(std::move(item))) {
      *turnHandedOver = true;
      return result;
    }
    TaskPool::BlockingScope waiting;
    result.wait();
    return result;
  }

  std::shared_ptr<detail::Sequence> sequence_;
};

}  // namespace murmurel
