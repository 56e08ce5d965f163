#pragma once

#include <functional>

namespace murmurel {

// Tells whether the machine can reach the network. The Linux implementation
// (rtnetlink) lives in src/platform/linux; tests drive a fake.
class NetworkPathMonitor {
 public:
  // true: the path is satisfied (online).
  using Handler = std::function<void(bool satisfied)>;

  virtual ~NetworkPathMonitor() = default;

  // Reports the current state once it is known and then every change, on the
  // monitor's own thread, until cancel. Called at most once.
  virtual void start(Handler handler) = 0;
  // Stops the reports; when it returns the handler is not running and will not run
  // again. Safe to call more than once.
  virtual void cancel() = 0;
};

}  // namespace murmurel
