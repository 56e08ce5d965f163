#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <systemd/sd-bus.h>

#include "base/serial_queue.h"
#include "platform/linux/fd_reactor.h"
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
  // Returns once every notification posted so far was handed to the server (or failed,
  // or was dropped by a pool that takes no more work). Never throws.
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
// after a resume. The bus connection is opened, read and closed on the reactor's thread
// alone; the handler runs there and must not call back into the monitor.
class LogindSleepMonitor final : public SystemSleepMonitor {
 public:
  // `busAddress` empty: the system bus. Logs to `logger`; reads the bus on `reactor`.
  // Both must outlive it.
  LogindSleepMonitor(Logger& logger, FdReactor& reactor, std::string busAddress = {});
  ~LogindSleepMonitor() override;

  // Returns once logind has answered the request for the inhibitor (or the call timed
  // out). Never call it on the reactor's thread.
  std::function<void()> observeWillSleep(std::function<void()> handler) override;

  // Whether a delay inhibitor is held now (tests).
  bool holdsInhibitor() const;

 private:
  // On the reactor's thread.
  void openBus();
  void closeBus();
  std::optional<FdReactor::Interest> processBus();
  std::optional<FdReactor::Interest> busInterest() const;
  // Asks logind for the inhibitor unless it is held or asked for, or nobody observes;
  // the number of the call to wait for, if one is under way.
  std::optional<std::uint64_t> requestInhibitor();
  void finishInhibitCalls();
  static int onPrepareForSleep(::sd_bus_message* message, void* userdata, ::sd_bus_error* error);
  static int onInhibitReply(::sd_bus_message* message, void* userdata, ::sd_bus_error* error);
  static int onMatchInstalled(::sd_bus_message* message, void* userdata, ::sd_bus_error* error);
  void releaseInhibitorLocked();

  std::string busAddress_;
  Logger& logger_;
  FdReactor& reactor_;
  // Touched on the reactor's thread only (or by the destructor once it has stopped).
  sd_bus* bus_ = nullptr;
  sd_bus_slot* match_ = nullptr;
  bool inhibitCallPending_ = false;
  FdReactor::WatchId watch_ = 0;
  // Held while the handler runs, so that once an observer is removed its handler is
  // not running; the logger's lock never nests in it.
  mutable std::mutex mutex_;
  std::condition_variable inhibitAnswered_;
  bool available_ = false;
  std::function<void()> handler_;
  std::uint64_t observerGeneration_ = 0;
  std::uint64_t inhibitCallsStarted_ = 0;
  std::uint64_t inhibitCallsFinished_ = 0;
  int inhibitorFd_ = -1;
};

}  // namespace murmurel
