#pragma once

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace murmurel {

class Logger;

// Log entries gathered while a store holds its lock and written once it has let go:
// logging may block, and a store's readers must not wait for it.
class StoreLogBatch {
 public:
  void add(std::function<void(Logger&)> entry) { entries_.push_back(std::move(entry)); }

  void emitTo(Logger& logger) {
    for (auto& entry : entries_) entry(logger);
    entries_.clear();
  }

 private:
  std::vector<std::function<void(Logger&)>> entries_;
};

// Runs `operation(batch)` under `mutex`, then writes what it logged.
template <typename Operation>
auto runLockedThenLog(std::mutex& mutex, Logger& logger, Operation&& operation) {
  StoreLogBatch batch;
  auto result = [&] {
    std::lock_guard lock(mutex);
    return std::forward<Operation>(operation)(batch);
  }();
  batch.emitTo(logger);
  return result;
}

}  // namespace murmurel
