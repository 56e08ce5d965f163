#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

#include "base/cancellation.h"
#include "base/task_pool.h"
#include "local_model/vocabulary/local_model_concurrent_queue.h"
#include "local_model/vocabulary/local_model_lifecycle_clock.h"

namespace murmurel {

// What a deadline produced. The race never picks the case: its caller passes it.
enum class LocalModelDeadlineError : std::uint8_t {
  timedOut = 0,           // a fixed deadline passed
  operationExceeded = 1,  // the operation's active-work budget ran out
};

std::string_view toString(LocalModelDeadlineError error);

class LocalModelDeadlineException : public std::exception {
 public:
  explicit LocalModelDeadlineException(LocalModelDeadlineError error);
  LocalModelDeadlineError error() const { return error_; }
  const char* what() const noexcept override;

 private:
  LocalModelDeadlineError error_;
};

namespace detail {

// One race between an operation and a deadline. The operation runs as a task of its own
// on the queue it is handed, the deadline is an entry of that queue's pool's timer (or,
// on a clock without one, a sleeping task on the queue), and each holds the race; the
// caller blocks in wait() only. The first resolution wins, stops both tasks and wakes
// the caller, who therefore never waits for the loser.
//
// The outcome, an exception above all, changes hands only under the race's mutex and
// is moved, never copied: the side that made it keeps no reference once it has handed
// it over, and the caller takes it out of the race. So the exception object is released
// on the caller's thread, after an ordering the race checker can see, and not by
// whichever task drops the race last through a reference count it cannot see.
template <typename Stored>
class LocalModelDeadlineRace : public std::enable_shared_from_this<LocalModelDeadlineRace<Stored>> {
 public:
  using Result = std::variant<Stored, std::exception_ptr>;

  // `timer`: the pool's timer for the clock's timerClock(), held by the caller for the
  // race's length (so that it never ends on its own thread); nullptr when there is none.
  template <typename Operation>
  void start(LocalModelConcurrentQueue& tasks, std::shared_ptr<const LocalModelLifecycleClock> clock,
             LocalModelLifecycleClock::Duration duration, LocalModelDeadlineError timeoutError,
             std::shared_ptr<Operation> operation, const std::shared_ptr<detail::ClockTimer>& timer) {
    {
      std::lock_guard lock(mutex_);
      // Resolved before it started: only the caller's cancellation can do that, and
      // then the operation must never run.
      if (isResolved_) return;
    }
    std::stop_source operationStop;
    std::stop_source deadlineStop;
    auto self = this->shared_from_this();

    tasks.post([self, token = operationStop.get_token(), operation] {
      std::optional<Result> result;
      {
        std::exception_ptr failure;
        try {
          if constexpr (std::is_same_v<std::invoke_result_t<Operation&, std::stop_token>, void>) {
            (*operation)(token);
            result.emplace(std::in_place_index<0>, Stored{});
          } else {
            result.emplace(std::in_place_index<0>, (*operation)(token));
          }
        } catch (...) {
          failure = std::current_exception();
        }
        // Handed over only after the handler has ended, so that this thread holds no
        // part of the exception once the caller may have it.
        if (failure) result.emplace(std::in_place_index<1>, std::move(failure));
      }
      self->resolve(std::move(*result));
    });
    if (const Clock* timerClock = clock->timerClock(); timerClock && timer) {
      // The deadline is an entry of the pool's timer for the clock, not a sleeping
      // thread; the race takes it out again once decided.
      const std::uint64_t entry = timer->add(timerClock->now() + duration, [self, timeoutError] {
        self->resolve(Result(std::in_place_index<1>, std::make_exception_ptr(LocalModelDeadlineException(timeoutError))));
      });
      bool decided = false;
      {
        std::lock_guard lock(mutex_);
        decided = isResolved_;
        if (!decided) {
          timer_ = timer;
          timerEntry_ = entry;
        }
      }
      if (decided) timer->remove(entry);
    } else {
      tasks.post([self, token = deadlineStop.get_token(), clock, duration, timeoutError] {
        try {
          clock->sleep(token, duration);
        } catch (...) {
          return;  // cancelled: the race was decided elsewhere
        }
        self->resolve(Result(std::in_place_index<1>, std::make_exception_ptr(LocalModelDeadlineException(timeoutError))));
      });
    }

    bool alreadyResolved = false;
    {
      std::lock_guard lock(mutex_);
      if (isResolved_) {
        alreadyResolved = true;
      } else {
        operationTask_ = operationStop;
        deadlineTask_ = deadlineStop;
      }
    }
    if (alreadyResolved) {
      operationStop.request_stop();
      deadlineStop.request_stop();
    }
  }

  // Only the first call has an effect; a later one drops its result on its own thread.
  void resolve(Result&& result) {
    std::optional<std::stop_source> operationTask;
    std::optional<std::stop_source> deadlineTask;
    {
      std::lock_guard lock(mutex_);
      if (isResolved_) return;
      isResolved_ = true;
      operationTask.swap(operationTask_);
      deadlineTask.swap(deadlineTask_);
      // Taken out before the caller can see the outcome: the caller's reference keeps
      // the timer until then, so this one, perhaps on the timer's own thread, is never
      // the last.
      if (auto armed = timer_.lock()) armed->remove(timerEntry_);
      outcome_.emplace(std::move(result));
      resolved_.notify_all();
    }
    if (operationTask) operationTask->request_stop();
    if (deadlineTask) deadlineTask->request_stop();
  }

  // Blocks until the race is resolved and takes its outcome out of it.
  Stored wait() {
    std::optional<Result> result;
    {
      std::unique_lock lock(mutex_);
      resolved_.wait(lock, [&] { return outcome_.has_value(); });
      result.swap(outcome_);
    }
    if (result->index() == 1) std::rethrow_exception(std::move(std::get<1>(*result)));
    return std::move(std::get<0>(*result));
  }

 private:
  std::mutex mutex_;
  std::condition_variable resolved_;
  std::optional<Result> outcome_;
  std::optional<std::stop_source> operationTask_;
  std::optional<std::stop_source> deadlineTask_;
  // Weak: the caller holds the timer, so that it is never released on its own thread.
  std::weak_ptr<detail::ClockTimer> timer_;
  std::uint64_t timerEntry_ = 0;
  bool isResolved_ = false;
};

}  // namespace detail

// Runs `operation(stop_token)` in a task of its own on `tasks` and races it against a
// sleep of `duration` on `clock` (an entry of the timer of `tasks`' pool). The caller gets:
// - the operation's value, or its exception unchanged, when it finishes first;
// - LocalModelDeadlineException(timeoutError) when the duration elapses first;
// - CancellationError when `token` is stopped first, also when it already was, in which
//   case the operation never runs.
// The loser is stopped through its token but never waited for: a hung operation costs
// its pool thread, not the caller's time; the deadline costs no thread. The operation must therefore own (or share)
// everything it touches, and stop at its next check of its token; the pool must outlive
// it.
template <typename Operation>
auto withLocalModelDeadline(LocalModelConcurrentQueue& tasks, std::stop_token token,
                            std::shared_ptr<const LocalModelLifecycleClock> clock,
                            LocalModelLifecycleClock::Duration duration, LocalModelDeadlineError timeoutError,
                            Operation operation) -> std::invoke_result_t<Operation&, std::stop_token> {
  using Value = std::invoke_result_t<Operation&, std::stop_token>;
  using Stored = std::conditional_t<std::is_void_v<Value>, std::monostate, Value>;
  using Race = detail::LocalModelDeadlineRace<Stored>;

  auto race = std::make_shared<Race>();
  const std::shared_ptr<detail::ClockTimer> timer =
      clock->timerClock() ? tasks.pool().timerFor(*clock->timerClock()) : nullptr;
  // Runs at once, before the race starts, when the caller is already cancelled.
  std::stop_callback onCancel(token, [race] {
    race->resolve(typename Race::Result(std::in_place_index<1>, std::make_exception_ptr(CancellationError{})));
  });
  race->start(tasks, std::move(clock), duration, timeoutError, std::make_shared<Operation>(std::move(operation)), timer);
  if constexpr (std::is_void_v<Value>) {
    race->wait();
  } else {
    return race->wait();
  }
}

}  // namespace murmurel
