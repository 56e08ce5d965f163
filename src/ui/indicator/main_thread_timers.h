#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace murmurel {

// Delayed work on the main thread for the windows: their fades, tips and delayed
// closes. Tests hand in a manual one whose time they move.
class MainThreadTimers {
 public:
  using Cancel = std::function<void()>;

  virtual ~MainThreadTimers() = default;
  // Runs `work` on the main thread once `delay` has passed. The returned function,
  // called on the main thread, keeps it from running if it has not run yet; calling it
  // later does nothing.
  virtual Cancel after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
};

// Qt's timers on the GUI thread's event loop.
class QtMainThreadTimers final : public MainThreadTimers {
 public:
  QtMainThreadTimers();
  ~QtMainThreadTimers() override;  // drops what has not run
  QtMainThreadTimers(const QtMainThreadTimers&) = delete;
  QtMainThreadTimers& operator=(const QtMainThreadTimers&) = delete;

  Cancel after(std::chrono::milliseconds delay, std::function<void()> work) override;

 private:
  struct Owner;
  std::unique_ptr<Owner> owner_;
};

}  // namespace murmurel
