#pragma once

// The main actor of the application: the Qt GUI thread. Core code posts work for it
// through MainExecutor; the work runs there as queued events of the Qt event loop, in
// the order posted, between the events of the windows.

#include <functional>
#include <memory>
#include <mutex>

#include "base/main_executor.h"

class QObject;

namespace murmurel {

class QtMainExecutor final : public MainExecutor {
 public:
  // Posted work runs on the thread that makes the executor, whose event loop must run
  // (the GUI thread, once QApplication::exec runs).
  QtMainExecutor();
  // Work not yet run is dropped; a post from another thread meanwhile is dropped too.
  ~QtMainExecutor() override;
  QtMainExecutor(const QtMainExecutor&) = delete;
  QtMainExecutor& operator=(const QtMainExecutor&) = delete;

  // Safe from any thread.
  void post(std::function<void()> work) override;

 private:
  std::mutex mutex_;  // held across a post, so that the receiver cannot go meanwhile
  std::unique_ptr<QObject> receiver_;
};

}  // namespace murmurel
