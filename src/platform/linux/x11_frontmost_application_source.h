#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/linux/fd_reactor.h"
#include "session/frontmost_application.h"

namespace murmurel {

class Logger;

// The window in front on an EWMH desktop: the root window's _NET_ACTIVE_WINDOW, that
// window's WM_CLASS, _NET_WM_PID and _NET_WM_NAME (WM_NAME when it has none).
// Activations are PropertyNotify events of _NET_ACTIVE_WINDOW on the root window, read
// on a connection of the watcher's own, on the reactor's thread, where onActivation
// runs.
//
// Built on XCB: an X server that goes away makes the queries answer nothing and ends
// the watching with a log entry, never the process. Queries reconnect on their next
// call; every reply is awaited at most `timeout`.
class X11FrontmostApplicationSource final : public FrontmostApplicationSource {
 public:
  struct Options {
    std::string displayName;  // empty: $DISPLAY
    std::chrono::milliseconds timeout{1000};
  };

  // Logs to `logger`; watches on `reactor`. Both must outlive it.
  X11FrontmostApplicationSource(Logger& logger, FdReactor& reactor, Options options);
  ~X11FrontmostApplicationSource() override;
  X11FrontmostApplicationSource(const X11FrontmostApplicationSource&) = delete;
  X11FrontmostApplicationSource& operator=(const X11FrontmostApplicationSource&) = delete;

  std::optional<FrontmostApplication> frontmostApplication() override;
  std::optional<std::string> focusedWindowTitle(const FrontmostApplication& application,
                                                std::size_t maxBytes) override;
  bool startWatching(std::function<void()> onActivation) override;
  void stopWatching() override;

  class Connection;

 private:
  // On the reactor's thread: the watch connection has something to read.
  std::optional<FdReactor::Interest> readActivations(Connection& connection, const std::function<void()>& onActivation);

  Options options_;
  Logger& logger_;
  FdReactor& reactor_;
  // Held across a query's round trips to the X server; no other lock is taken under it.
  std::mutex queryMutex_;
  std::unique_ptr<Connection> query_;
  bool reportedUnreachable_ = false;
  // Held across starting and stopping the watch, its end included; the reactor never
  // takes it.
  std::mutex watchMutex_;
  FdReactor::WatchId watch_ = 0;
};

}  // namespace murmurel
