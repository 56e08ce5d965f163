#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/cancellation.h"

namespace murmurel {

// Hands out one turn at a time to the dictation service's worker requests, so that at
// most one recognition or polish request is in flight. Waiting callers are ordered by
// priority (user-initiated before background) and, within a priority, by arrival.
// The turn passes straight from the finishing caller to the next waiter; a caller
// arriving in between cannot take it. There is no ageing: a steady stream of
// user-initiated requests keeps background requests waiting.
class NativeRuntimeSerialQueue {
 public:
  enum class Priority { userInitiated, background };

  // Waits for the turn, then runs `operation` (given the stop token when it takes one)
  // on the calling thread and returns its value or rethrows its error. The wait itself
  // ignores the stop token; a caller whose token is stopped when its turn comes gives
  // the turn back at once and throws CancellationError without running anything, and
  // one stopped while its operation ran has a successful result replaced by
  // CancellationError. The turn is always given back before this returns or throws.
  template <typename Operation>
  auto run(std::stop_token token, Priority priority, Operation&& operation) {
    waitForTurn(priority);
    TurnGuard turn(*this);
    throwIfCancelled(token);
    if constexpr (std::is_invocable_v<Operation&, std::stop_token>) {
      using Result = std::invoke_result_t<Operation&, std::stop_token>;
      if constexpr (std::is_void_v<Result>) {
        operation(token);
        throwIfCancelled(token);
      } else {
        Result result = operation(token);
        throwIfCancelled(token);
        return result;
      }
    } else {
      using Result = std::invoke_result_t<Operation&>;
      if constexpr (std::is_void_v<Result>) {
        operation();
        throwIfCancelled(token);
      } else {
        Result result = operation();
        throwIfCancelled(token);
        return result;
      }
    }
  }

  // No turn held and nobody waiting.
  bool isIdle() const;
  // Callers queued behind the turn (tests use it to order arrivals without sleeping).
  std::size_t waiterCount() const;

 private:
  struct Waiter {
    Priority priority;
    std::int64_t sequence;
    // Lives on the waiting caller's stack; written and notified under mutex_, so the
    // caller cannot return and destroy it before finishTurn lets go of the lock.
    struct Slot {
      bool granted = false;
      std::condition_variable resumed;
    }* slot;
  };

  class TurnGuard {
   public:
    explicit TurnGuard(NativeRuntimeSerialQueue& queue) : queue_(queue) {}
    ~TurnGuard() { queue_.finishTurn(); }
    TurnGuard(const TurnGuard&) = delete;
    TurnGuard& operator=(const TurnGuard&) = delete;

   private:
    NativeRuntimeSerialQueue& queue_;
  };

  void waitForTurn(Priority priority);
  void finishTurn();

  mutable std::mutex mutex_;
  bool isRunning_ = false;
  std::vector<Waiter> waiters_;
  std::int64_t nextSequence_ = 0;
};

}  // namespace murmurel
