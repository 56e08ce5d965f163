#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <stop_token>
#include <variant>

#include "base/cancellation.h"
#include "base/task_pool.h"

namespace murmurel {

// A continuation resumed exactly once: the first resolve (value or error) wins and
// later ones are ignored. A resolution that arrives before anyone waits is kept.
template <typename T>
class OneShot {
 public:
  // Returns true when this call was the first resolution.
  bool resolve(T value) {
    return settle(std::variant<std::monostate, T, std::exception_ptr>(std::in_place_index<1>, std::move(value)));
  }
  bool fail(std::exception_ptr error) {
    return settle(std::variant<std::monostate, T, std::exception_ptr>(std::in_place_index<2>, std::move(error)));
  }

  bool isResolved() const {
    std::lock_guard lock(mutex_);
    return state_.index() != 0;
  }

  // Blocks until resolved; returns the value or rethrows the error. Throws
  // CancellationError when the token is stopped first.
  T wait(std::stop_token token) {
    TaskPool::BlockingScope waiting;  // on a pool thread, another may take its place
    std::unique_lock lock(mutex_);
    if (!cv_.wait(lock, token, [&] { return state_.index() != 0; })) throw CancellationError{};
    if (state_.index() == 2) std::rethrow_exception(std::get<2>(state_));
    return std::get<1>(state_);
  }

  // The value if already resolved with one.
  std::optional<T> tryValue() const {
    std::lock_guard lock(mutex_);
    if (state_.index() == 1) return std::get<1>(state_);
    return std::nullopt;
  }

 private:
  // Notifies under the lock: a waiter usually owns the shot and destroys it as soon as
  // wait() returns, which it can only do once we have let go of the mutex.
  bool settle(std::variant<std::monostate, T, std::exception_ptr> next) {
    std::lock_guard lock(mutex_);
    if (state_.index() != 0) return false;
    state_ = std::move(next);
    cv_.notify_all();
    return true;
  }

  mutable std::mutex mutex_;
  std::condition_variable_any cv_;
  std::variant<std::monostate, T, std::exception_ptr> state_;
};

}  // namespace murmurel
