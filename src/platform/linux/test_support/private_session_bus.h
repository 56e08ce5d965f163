#pragma once

// A session bus of the test's own (dbus-daemon on a private socket), optionally with an
// accessibility bus launcher on it, each stopped by its process id with the helpers it
// started. Nothing here touches the display or the session of the run.

#include <sys/types.h>

#include <optional>
#include <string>

#include "testing/temp_home.h"

namespace murmurel::testing {

class PrivateSessionBus {
 public:
  // Why no bus can be started here, or nullopt when one can.
  static std::optional<std::string> unavailableReason();

  PrivateSessionBus();  // the bus accepts clients when this returns
  ~PrivateSessionBus();
  PrivateSessionBus(const PrivateSessionBus&) = delete;
  PrivateSessionBus& operator=(const PrivateSessionBus&) = delete;

  const std::string& address() const { return address_; }

  // Starts the accessibility bus launcher on this bus; returns once it owns
  // "org.a11y.Bus". Accessibility starts turned on.
  void startAccessibilityBus();
  // Sets org.a11y.Status.IsEnabled through gdbus, as a settings panel would.
  void setAccessibilityEnabled(bool enabled);

 private:
  void run(const std::vector<std::string>& arguments);

  TempDir dir_;
  std::string address_;
  pid_t busPid_ = -1;
  pid_t launcherPid_ = -1;
};

}  // namespace murmurel::testing
