#pragma once

#include <condition_variable>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/cancellation.h"

namespace murmurel {

namespace detail {

// The body runs on its own thread with the state's stop token. Handles own the state;
// its destructor requests stop and joins. What the thread writes to sits in a Core the
// thread co-owns, because the last handle may be dropped by the body itself: that
// thread cannot join itself and is detached, and it must still have somewhere to put
// its result when the body returns.
template <typename T>
class TaskState {
 public:
  template <typename F>
  explicit TaskState(F&& body) : core_(std::make_shared<Core>()) {
    thread_ = std::thread([core = core_, body = std::forward<F>(body)]() mutable { core->run(body); });
  }

  ~TaskState() {
    core_->stop.request_stop();
    if (!thread_.joinable()) return;
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void requestStop() { core_->stop.request_stop(); }
  bool stopRequested() const { return core_->stop.stop_requested(); }

  bool isDone() const {
    std::lock_guard lock(core_->mutex);
    return core_->done;
  }

  // Waits for the result; CancellationError when `waiter` is stopped first.
  T get(std::stop_token waiter) {
    {
      std::unique_lock lock(core_->mutex);
      if (!core_->doneChanged.wait(lock, waiter, [&] { return core_->done; })) throw CancellationError{};
    }
    if constexpr (std::is_void_v<T>) {
      core_->future.get();
    } else {
      return core_->future.get();
    }
  }

  std::shared_future<T> future() const { return core_->future; }

 private:
  struct Core {
    Core() : future(promise.get_future().share()) {}

    template <typename F>
    void run(F& body) {
      try {
        if constexpr (std::is_void_v<T>) {
          body(stop.get_token());
          promise.set_value();
        } else {
          promise.set_value(body(stop.get_token()));
        }
      } catch (...) {
        promise.set_exception(std::current_exception());
      }
      {
        std::lock_guard lock(mutex);
        done = true;
      }
      doneChanged.notify_all();
    }

    std::stop_source stop;
    std::promise<T> promise;
    std::shared_future<T> future;
    std::mutex mutex;
    std::condition_variable_any doneChanged;
    bool done = false;
  };

  std::shared_ptr<Core> core_;
  std::thread thread_;
};

}  // namespace detail

// A unit of asynchronous work on its own thread, with a stop source and one result.
// The body takes a std::stop_token and returns T (or throws). Destroying the handle
// requests stop and joins, so no task outlives its owner.
template <typename T>
class Task {
 public:
  Task() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Task>>>
  explicit Task(F&& body) : state_(std::make_unique<detail::TaskState<T>>(std::forward<F>(body))) {}

  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  bool valid() const { return state_ != nullptr; }
  void requestStop() { state_->requestStop(); }
  bool isDone() const { return state_->isDone(); }
  T get(std::stop_token waiter = {}) { return state_->get(std::move(waiter)); }

 private:
  std::unique_ptr<detail::TaskState<T>> state_;
};

// A task that several callers join: copies share one thread and one result
// (a std::shared_future underneath). The last copy to go requests stop and joins.
template <typename T>
class SharedTask {
 public:
  SharedTask() = default;
  template <typename F, typename = std::enable_if_t<!std::is_same_v<std::decay_t<F>, SharedTask>>>
  explicit SharedTask(F&& body) : state_(std::make_shared<detail::TaskState<T>>(std::forward<F>(body))) {}

  bool valid() const { return state_ != nullptr; }
  void requestStop() { state_->requestStop(); }
  bool isDone() const { return state_->isDone(); }
  // Every joiner gets the same value, or the same exception rethrown.
  T get(std::stop_token waiter = {}) { return state_->get(std::move(waiter)); }

  friend bool operator==(const SharedTask& a, const SharedTask& b) { return a.state_ == b.state_; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace murmurel
