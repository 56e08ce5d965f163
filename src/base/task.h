#pragma once

#include <condition_variable>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <stop_token>
#include <type_traits>
#include <vector>
#include <utility>

#include "base/cancellation.h"
#include "base/task_pool.h"

namespace murmurel {

namespace detail {

// Which task's body the current thread runs, so that a task dropped by its own body
// does not wait for itself.
class TaskRunMark {
 public:
  explicit TaskRunMark(const void* core) : outer_(current()) { current() = core; }
  ~TaskRunMark() { current() = outer_; }
  TaskRunMark(const TaskRunMark&) = delete;
  TaskRunMark& operator=(const TaskRunMark&) = delete;
  static bool runs(const void* core) { return current() == core; }

 private:
  static const void*& current() {
    thread_local const void* running = nullptr;
    return running;
  }
  const void* outer_;
};

// The body runs as blocking work of the task pool, with the state's stop token.
// Handles own the state; its destructor requests stop and waits until the body has
// returned and what it captured is gone. What the body writes to sits in a Core the
// pool job co-owns, because the last handle may be dropped by the body itself: that
// job cannot wait for itself, and it must still have somewhere to put its result when
// the body returns.
template <typename T>
class TaskState {
 public:
  template <typename F>
  TaskState(TaskPool& pool, F&& body) : core_(std::make_shared<Core>()) {
    using Body = std::decay_t<F>;
    const bool posted = pool.postBlocking(
        [core = core_, body = std::optional<Body>(std::forward<F>(body))]() mutable {
          TaskRunMark mark(core.get());
          core->run(*body);
          body.reset();  // what the body captured goes before anyone is told it ended
          core->exit();
        });
    if (!posted) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                         "the task pool is shut down");
  }

  ~TaskState() {
    core_->stop.request_stop();
    if (TaskRunMark::runs(core_.get())) return;
    TaskPool::BlockingScope waiting;
    std::unique_lock lock(core_->mutex);
    core_->doneChanged.wait(lock, [&] { return core_->exited; });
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
      TaskPool::BlockingScope waiting;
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

  // Runs `continuation` with the finished result: on the task's thread as the body
  // returns, or here and now when it already has. It must not block.
  void whenDone(std::function<void(const std::shared_future<T>&)> continuation) {
    {
      std::lock_guard lock(core_->mutex);
      if (!core_->done) {
        core_->continuations.push_back(std::move(continuation));
        return;
      }
    }
    continuation(core_->future);
  }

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
      std::vector<std::function<void(const std::shared_future<T>&)>> toRun;
      {
        std::lock_guard lock(mutex);
        done = true;
        toRun.swap(continuations);
      }
      doneChanged.notify_all();
      for (auto& continuation : toRun) continuation(future);
    }

    void exit() {
      {
        std::lock_guard lock(mutex);
        exited = true;
      }
      doneChanged.notify_all();
    }

    std::stop_source stop;
    std::promise<T> promise;
    std::shared_future<T> future;
    std::mutex mutex;
    std::condition_variable_any doneChanged;
    bool done = false;
    bool exited = false;  // the body and its captures are gone
    std::vector<std::function<void(const std::shared_future<T>&)>> continuations;
  };

  std::shared_ptr<Core> core_;
};

}  // namespace detail

// A unit of asynchronous work on a thread of a pool, with a stop source and one
// result. The body takes a std::stop_token and returns T (or throws). Destroying the
// handle requests stop and waits for the body, so no task outlives its owner.
template <typename T>
class Task {
 public:
  Task() = default;
  template <typename F>
  Task(TaskPool& pool, F&& body) : state_(std::make_unique<detail::TaskState<T>>(pool, std::forward<F>(body))) {}

  Task(Task&&) noexcept = default;
  Task& operator=(Task&&) noexcept = default;

  bool valid() const { return state_ != nullptr; }
  void requestStop() { state_->requestStop(); }
  bool isDone() const { return state_->isDone(); }
  T get(std::stop_token waiter = {}) { return state_->get(std::move(waiter)); }

 private:
  std::unique_ptr<detail::TaskState<T>> state_;
};

// A task that several callers join: copies share one body and one result
// (a std::shared_future underneath). The last copy to go requests stop and waits.
template <typename T>
class SharedTask {
 public:
  SharedTask() = default;
  template <typename F>
  SharedTask(TaskPool& pool, F&& body) : state_(std::make_shared<detail::TaskState<T>>(pool, std::forward<F>(body))) {}

  bool valid() const { return state_ != nullptr; }
  void requestStop() { state_->requestStop(); }
  bool isDone() const { return state_->isDone(); }
  // Every joiner gets the same value, or the same exception rethrown.
  T get(std::stop_token waiter = {}) { return state_->get(std::move(waiter)); }
  // Hands the outcome to `continuation` once there is one, without a thread waiting
  // for it: on the task's thread as the body returns, or at once when it already has.
  // It must not block; it holds no handle, so it never keeps the task alive.
  void whenDone(std::function<void(const std::shared_future<T>&)> continuation) {
    state_->whenDone(std::move(continuation));
  }

  friend bool operator==(const SharedTask& a, const SharedTask& b) { return a.state_ == b.state_; }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

}  // namespace murmurel
