#pragma once

// The windows' timers on a time the test moves: advance() runs what falls due, in
// deadline order (ties in scheduling order), on the test thread.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <utility>

#include "ui/indicator/main_thread_timers.h"

namespace murmurel::testing {

class ManualMainThreadTimers final : public MainThreadTimers {
 public:
  Cancel after(std::chrono::milliseconds delay, std::function<void()> work) override {
    const Key key{state_->now + delay, state_->next++};
    state_->pending.emplace(key, std::move(work));
    std::weak_ptr<State> state = state_;
    return [state, key] {
      if (auto live = state.lock()) live->pending.erase(key);
    };
  }

  void advance(std::chrono::milliseconds by) {
    const auto target = state_->now + by;
    for (;;) {
      auto next = state_->pending.begin();
      if (next == state_->pending.end() || next->first.first > target) break;
      state_->now = next->first.first;
      auto work = std::move(next->second);
      state_->pending.erase(next);
      work();
    }
    state_->now = target;
  }

  std::chrono::milliseconds now() const { return state_->now; }
  std::size_t pendingCount() const { return state_->pending.size(); }

 private:
  using Key = std::pair<std::chrono::milliseconds, std::uint64_t>;
  struct State {
    std::chrono::milliseconds now{0};
    std::uint64_t next = 0;
    std::map<Key, std::function<void()>> pending;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace murmurel::testing
