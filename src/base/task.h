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

// The body runs on its own thread with the state's stop token. The thread only ever
// sees a raw pointer: the state's destructor requests stop and joins, so the state
// always outlives its thread.
template <typename T>
class TaskState {
 public:
  template <typename F>
  explicit TaskState(F&& body) : future_(promise_.get_future().share()) {
    thread_ = std::thread([this, body = std::forward<F>(body)]() mutable { run(body); });
  }

  ~TaskState() {
    stop_.request_stop();
    if (!thread_.joinable()) return;
    // The last handle may be dropped by the task's own body; it cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  void requestStop() { stop_.request_stop(); }
  bool stopRequested() const { return stop_.stop_requested(); }

  bool isDone() const {
    std::lock_guard lock(mutex_);
    return done_;
  }

  // Waits for the result; CancellationError when `waiter` is stopped first.
  T get(std::stop_token waiter) {
    {
      std::unique_lock lock(mutex_);
      if (!done_cv_.wait(lock, waiter, [&] { return done_; })) throw CancellationError{};
    }
    if constexpr (std::is_void_v<T>) {
      future_.get();
    } else {
      return future_.get();
    }
  }

  std::shared_future<T> future() const { return future_; }

 private:
  template <typename F>
  void run(F& body) {
    try {
      if constexpr (std::is_void_v<T>) {
        body(stop_.get_token());
        promise_.set_value();
      } else {
        promise_.set_value(body(stop_.get_token()));
      }
    } catch (...) {
      promise_.set_exception(std::current_exception());
    }
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
  }

  std::stop_source stop_;
  std::promise<T> promise_;
  std::shared_future<T> future_;
  mutable std::mutex mutex_;
  std::condition_variable_any done_cv_;
  bool done_ = false;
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
