#pragma once

// What the status menu reads of the session, set by the test: the state it shows, the
// history it lists (answered when the test says), and the one observer it tells.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

#include "session/history_manager.h"
#include "ui/status_menu/status_menu.h"

namespace murmurel::testing {

class FakeStatusMenuSource final : public StatusMenuSource {
 public:
  StatusMenuState state() const override { return current; }
  void loadRecentEntries(std::size_t count, std::function<void(std::vector<HistoryEntry>)> done) override {
    ++loads;
    std::vector<HistoryEntry> first(history.begin(), history.begin() + std::min(count, history.size()));
    pending.push_back([done = std::move(done), first] { done(first); });
  }
  std::function<void()> observe(std::function<void()> changed) override {
    observer = std::move(changed);
    return [this] { observer = nullptr; };
  }
  // Hands every load asked for so far its entries.
  void answer() {
    auto all = std::exchange(pending, {});
    for (auto& p : all) p();
  }

  StatusMenuState current;
  std::vector<HistoryEntry> history;
  std::vector<std::function<void()>> pending;
  std::function<void()> observer;
  int loads = 0;
};

}  // namespace murmurel::testing
