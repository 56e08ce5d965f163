#pragma once

#include <atomic>
#include <functional>

namespace murmurel {

// Whether the worker's runtime may still be started: open until the application's quit
// begins, closed for good from then on. The coordinator closes it at the quit's first
// step and refuses every initialize and restart once it is closed; the connection to
// the worker looks at it right before it spawns a worker process (the first one, or a
// new one after a dropped connection or a worker that went away), so that no worker is
// started once a quit was asked for.
//
// A quit may be asked for before the main thread can take that first step: a
// termination signal is taken by its handler at once, while the main thread may be busy
// for a while. `quitAskedFor` tells of such a request; the gate is closed from the
// moment it says so. It is called on any thread and must neither block nor lock.
class NativeRuntimeStartGate {
 public:
  explicit NativeRuntimeStartGate(std::function<bool()> quitAskedFor = {});
  NativeRuntimeStartGate(const NativeRuntimeStartGate&) = delete;
  NativeRuntimeStartGate& operator=(const NativeRuntimeStartGate&) = delete;

  // Never opens again. Any thread, lock-free.
  void closeForGood();
  // Any thread, lock-free.
  bool isClosed() const;

 private:
  const std::function<bool()> quitAskedFor_;
  mutable std::atomic<bool> closed_{false};
};

}  // namespace murmurel
