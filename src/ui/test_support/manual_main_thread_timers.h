/*
 * Scheduled work waits in a map keyed by deadline and sequence number, and advance() takes due
 * entries in key order, setting now to each one's deadline before running it. The cancel function
 * holds only a weak pointer, so calling it after the timers are destroyed does nothing.
 */
#pragma once

// The windows' timers on a time the test moves: advance() runs what falls due, in
// deadline order (ties in scheduling order), on the test thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "base/clock.h"
#include "ui/onboarding/main_thread_timer.h"

namespace murmurel::testing {

class ManualMainThreadTimers final : public MainThreadTimer {
 public:
  std::function<void()> scheduleAfter(Clock::Duration delay, std::function<void()> work) override {
    const Key key{state_->now + delay, state_->next++};
    state_->pending.emplace(key, std::move(work));
    std::weak_ptr<State> state = state_;
    return [state, key] {
      if (auto live = state.lock()) live->pending.erase(key);
    };
  }

  void advance(Clock::Duration by) {
    const auto target = state_->now + by;
    for (;;) {
      auto next = state_->pending.begin();
      if (next == state_->pending.end() || next->first.first > target) break;
      state_->now = next->first.first;
      // The entry is removed before it runs, so work may schedule or cancel timers, and work it
      // schedules that falls due by target runs in this same call.
      auto work = std::move(next->second);
      state_->pending.erase(next);
      work();
    }
    state_->now = target;
  }

  Clock::Duration now() const { return state_->now; }
  std::size_t pendingCount() const { return state_->pending.size(); }

 private:
  using Key = std::pair<Clock::Duration, std::uint64_t>;
  struct State {
    Clock::Duration now{0};
    std::uint64_t next = 0;
    std::map<Key, std::function<void()>> pending;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace murmurel::testing
