#pragma once

#include <mutex>

#include "diagnostics/network_path_monitor.h"

namespace murmurel::testing {

// A monitor the test drives: report() calls the handler as the real monitor's thread
// would.
class FakeNetworkPathMonitor final : public NetworkPathMonitor {
 public:
  void start(Handler handler) override {
    std::lock_guard lock(mutex_);
    handler_ = std::move(handler);
  }
  void cancel() override {
    std::lock_guard lock(mutex_);
    cancelled_ = true;
    handler_ = nullptr;
  }
  void report(bool satisfied) {
    std::lock_guard lock(mutex_);
    if (handler_) handler_(satisfied);
  }
  bool cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
  }

 private:
  mutable std::mutex mutex_;
  Handler handler_;
  bool cancelled_ = false;
};

}  // namespace murmurel::testing
