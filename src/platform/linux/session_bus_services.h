#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include <systemd/sd-bus.h>

#include "base/serial_queue.h"
#include "session/app_state.h"


namespace murmurel {

class Logger;

// Desktop notifications through org.freedesktop.Notifications on the session bus. A
// notification with the identifier of an earlier one replaces it. Calls are made on a
// queue of their own: a slow notification server never holds up the caller.
class FreedesktopUserNotifier final : public UserNotifier {
 public:
  // `busAddress` empty: the session bus of the environment. Logs to `logger`, which
  // must outlive it.
  FreedesktopUserNotifier(Logger& logger, TaskPool& pool, std::string busAddress = {});
  ~FreedesktopUserNotifier() override;

  void notify(const std::string& identifier, const std::string& title, const std::string& body) override;
  // Returns once every notification posted so far was handed to the server (or failed).
  void flush();

 private:
  std::string busAddress_;
  Logger& logger_;
  std::map<std::string, std::uint32_t> shownIds_;  // only touched on queue_
  SerialQueue queue_;
};

// The machine's sleep from logind: PrepareForSleep(true) on the system bus. While an
// observer is registered a delay inhibitor is held, so that the observer's work can run
// before the machine goes down; the inhibitor goes with the observer and is taken again
// after a resume. The handler runs on the monitor's own thread and must not call back
// into the monitor.
class LogindSleepMonitor final : public SystemSleepMonitor {
 public:
  // `busAddress` empty: the system bus. Logs to `logger`, which must outlive it.
  explicit LogindSleepMonitor(Logger& logger, std::string busAddress = {});
  ~LogindSleepMonitor() override;

  std::function<void()> observeWillSleep(std::function<void()> handler) override;

  // Whether a delay inhibitor is held now (tests).
  bool holdsInhibitor() const;

 private:
  void run(std::stop_token token);
  void takeInhibitorLocked();
  void releaseInhibitorLocked();
  static int onPrepareForSleep(::sd_bus_message* message, void* userdata, ::sd_bus_error* error);

  std::string busAddress_;
  Logger& logger_;
  // Held while the bus is processed, so the sleep handler runs under it: whatever the
  // handler locks, and the logger's lock (a failed inhibitor or bus), nest inside it.
  // Nothing that runs under it calls back into the monitor.
  mutable std::mutex mutex_;
  sd_bus* bus_ = nullptr;
  sd_bus_slot* match_ = nullptr;
  std::function<void()> handler_;
  std::uint64_t observerGeneration_ = 0;
  int inhibitorFd_ = -1;
  int wakeFd_ = -1;
  std::jthread thread_;
};

}  // namespace murmurel
