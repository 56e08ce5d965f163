/*
 * Talks to D-Bus through sd-bus for two services. FreedesktopUserNotifier runs each notification
 * as a task on its serial queue, opening a fresh user-bus connection per task and remembering the
 * server's id per identifier, so a later notification with the same identifier replaces the
 * earlier one. LogindSleepMonitor keeps one system-bus connection on the FdReactor's thread,
 * subscribes to logind's PrepareForSleep signal, and asks logind for a delay inhibitor while an
 * observer is registered. handler_, inhibitorFd_ and the inhibit-call counters are shared under
 * mutex_, and observeWillSleep blocks on a condition variable until the inhibit call it started is
 * answered or abandoned.
 */
#include "platform/linux/session_bus_services.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <nlohmann/json.hpp>
#include <systemd/sd-bus.h>

#include "diagnostics/logger.h"

namespace murmurel {

namespace {

// sd-bus counts in microseconds, so this is 2 s for every method call on the connections opened
// here.
constexpr std::uint64_t kCallTimeoutUsec = 2'000'000;

// A private connection: sd-bus connections belong to one thread at a time.
sd_bus* openBusConnection(const std::string& address, bool system, std::string& problem) {
  sd_bus* bus = nullptr;
  int status = 0;
  // An empty address picks the default system or user bus; otherwise a connection is built for the
  // given address, marked as a bus client and started, each step running only if the previous one
  // succeeded.
  if (address.empty()) {
    status = system ? sd_bus_open_system(&bus) : sd_bus_open_user(&bus);
  } else {
    status = sd_bus_new(&bus);
    if (status >= 0) status = sd_bus_set_address(bus, address.c_str());
    if (status >= 0) status = sd_bus_set_bus_client(bus, 1);
    if (status >= 0) status = sd_bus_start(bus);
  }
  if (status >= 0) status = sd_bus_set_method_call_timeout(bus, kCallTimeoutUsec);
  if (status < 0) {
    // sd-bus reports failures as negative errno values, so the sign is flipped for strerror.
    problem = std::strerror(-status);
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

// Prefers the D-Bus error's message, then its name, and only then the errno text of the negative
// status.
std::string errorText(const sd_bus_error& error, int status) {
  if (error.message != nullptr) return error.message;
  if (error.name != nullptr) return error.name;
  return std::strerror(-status);
}

}  // namespace

// ---- Notifications ----

FreedesktopUserNotifier::FreedesktopUserNotifier(Logger& logger, TaskPool& pool, std::string busAddress)
    : busAddress_(std::move(busAddress)), logger_(logger), queue_(pool, "user-notifier") {}

// Waiting for the queue matters here because the queued tasks capture this.
FreedesktopUserNotifier::~FreedesktopUserNotifier() { flush(); }

void FreedesktopUserNotifier::flush() {
  // A pool that takes no more work has dropped what waited: nothing is left to wait for.
  queue_.syncOrRunHere([] {});
}

void FreedesktopUserNotifier::notify(const std::string& identifier, const std::string& title,
                                     const std::string& body) {
  // The strings are captured by value because the task runs later on the queue; shownIds_ is read
  // and written only inside these tasks.
  queue_.post([this, identifier, title, body] {
    Logger& logger = logger_;
    std::string problem;
    sd_bus* bus = openBusConnection(busAddress_, false, problem);
    if (bus == nullptr) {
      logger.log(Logger::Level::warn, Logger::Component::app, "Notification failed", problem, nlohmann::json());
      return;
    }
    const auto previous = shownIds_.find(identifier);
    // A replaces id of 0 asks the server for a new notification; a remembered id replaces the one
    // shown earlier.
    const std::uint32_t replaces = previous == shownIds_.end() ? 0 : previous->second;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    // The arguments follow the signature: application name, replaces id, empty icon, summary,
    // body, an empty actions array and an empty hints dictionary (the two zeros), and -1 for the
    // server's default expiry.
    const int status = sd_bus_call_method(bus, "org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                          "org.freedesktop.Notifications", "Notify", &error, &reply, "susssasa{sv}i",
                                          "Murmurel", replaces, "", title.c_str(), body.c_str(), 0, 0, -1);
    std::uint32_t id = 0;
    if (status >= 0 && sd_bus_message_read(reply, "u", &id) >= 0) {
      shownIds_[identifier] = id;
    } else {
      logger.log(Logger::Level::warn, Logger::Component::app, "Notification failed", errorText(error, status),
                 nlohmann::json());
    }
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
  });
}

// ---- Sleep ----

namespace {
// How long observeWillSleep waits for logind's answer beyond the call's own time-out.
constexpr auto kInhibitAnswerWait = std::chrono::microseconds(kCallTimeoutUsec) + std::chrono::seconds(1);
}  // namespace

// The bus is opened on the reactor's thread; if the reactor has already stopped, available_ stays
// false and observeWillSleep hands back a remover that does nothing.
LogindSleepMonitor::LogindSleepMonitor(Logger& logger, FdReactor& reactor, std::string busAddress)
    : busAddress_(std::move(busAddress)), logger_(logger), reactor_(reactor) {
  if (!reactor_.invoke([this] { openBus(); })) {
    logger_.log(Logger::Level::warn, Logger::Component::app, "Sleep monitor unavailable", "the reactor has stopped",
                nlohmann::json());
  }
}

LogindSleepMonitor::~LogindSleepMonitor() {
  // Once the reactor has stopped, nothing else touches the bus any more.
  if (!reactor_.invoke([this] { closeBus(); })) closeBus();
  std::lock_guard lock(mutex_);
  releaseInhibitorLocked();
}

void LogindSleepMonitor::openBus() {
  std::string problem;
  bus_ = openBusConnection(busAddress_, true, problem);
  if (bus_ == nullptr) {
    logger_.log(Logger::Level::warn, Logger::Component::app, "Sleep monitor unavailable", problem, nlohmann::json());
    return;
  }
  // The match is installed asynchronously; a refusal arrives later in onMatchInstalled, which only
  // logs it.
  int status = sd_bus_match_signal_async(bus_, &match_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "PrepareForSleep", &onPrepareForSleep,
                                         &onMatchInstalled, this);
  if (status >= 0) {
    const std::optional<FdReactor::Interest> interest = busInterest();
    // A watch id of 0 means the bus gave no events or the reactor refused the descriptor, and both
    // are treated as a lost connection.
    watch_ = interest ? reactor_.watch(sd_bus_get_fd(bus_), *interest, [this](short) { return processBus(); }) : 0;
    if (watch_ == 0) status = -ENOTCONN;
  }
  if (status < 0) {
    logger_.log(Logger::Level::warn, Logger::Component::app, "Sleep monitor unavailable", std::strerror(-status),
                nlohmann::json());
    closeBus();
    return;
  }
  std::lock_guard lock(mutex_);
  // available_ becomes true only once both the match and the watch are in place.
  available_ = true;
}

// Tears down in reverse order, and wakes any observeWillSleep caller, because a pending inhibit
// call can no longer be answered once the bus is closed.
void LogindSleepMonitor::closeBus() {
  reactor_.unwatch(std::exchange(watch_, 0));
  match_ = sd_bus_slot_unref(match_);
  if (bus_ != nullptr) {
    // Closed without flushing: nothing still queued matters once the monitor goes, and
    // a stuck bus must not hold up the reactor.
    sd_bus_close(bus_);
    bus_ = sd_bus_unref(bus_);
  }
  inhibitCallPending_ = false;
  finishInhibitCalls();
}

std::optional<FdReactor::Interest> LogindSleepMonitor::busInterest() const {
  const int events = sd_bus_get_events(bus_);
  if (events < 0) return std::nullopt;
  // The deadline stays empty when sd-bus has no time-out pending.
  FdReactor::Interest interest{static_cast<short>(events), {}};
  std::uint64_t timeoutUsec = UINT64_MAX;
  // An absolute time on CLOCK_MONOTONIC, steady_clock's clock.
  if (sd_bus_get_timeout(bus_, &timeoutUsec) >= 0 && timeoutUsec != UINT64_MAX) {
    // For example, a time-out of 7,500,000 µs becomes the steady_clock point 7.5 s after that
    // clock's epoch.
    interest.deadline = std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::microseconds(timeoutUsec)));
  }
  return interest;
}

std::optional<FdReactor::Interest> LogindSleepMonitor::processBus() {
  int status = 0;
  // sd_bus_process returns a positive value while it handled something, 0 when idle and a negative
  // errno on failure, so the loop drains every ready message.
  while ((status = sd_bus_process(bus_, nullptr)) > 0) {
  }
  std::optional<FdReactor::Interest> interest;
  if (status >= 0) interest = busInterest();
  // An empty interest is handed back to the reactor after a processing error or when the bus no
  // longer reports its events.
  if (!interest) {
    logger_.log(Logger::Level::warn, Logger::Component::app, "Sleep monitor stopped",
                std::strerror(status < 0 ? -status : ENOTCONN), nlohmann::json());
    // Nobody waits for an answer that cannot come any more.
    inhibitCallPending_ = false;
    finishInhibitCalls();
  }
  return interest;
}

std::function<void()> LogindSleepMonitor::observeWillSleep(std::function<void()> handler) {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(mutex_);
    if (!available_) return [] {};
    handler_ = std::move(handler);
    // The generation lets a remover from an earlier call do nothing once a newer observer has
    // replaced handler_.
    generation = ++observerGeneration_;
  }
  std::optional<std::uint64_t> call;
  reactor_.invoke([&] {
    call = requestInhibitor();
    // What the bus now has to send, and the call's time-out, are waited on.
    reactor_.trigger(watch_);
  });
  std::unique_lock lock(mutex_);
  // Each started call has a number; the wait ends when the finished counter reaches it, or after
  // kInhibitAnswerWait (3 s), and then returns whether or not an inhibitor was obtained.
  if (call) inhibitAnswered_.wait_for(lock, kInhibitAnswerWait, [&] { return inhibitCallsFinished_ >= *call; });
  return [this, generation] {
    std::lock_guard lock(mutex_);
    if (generation != observerGeneration_) return;
    handler_ = nullptr;
    releaseInhibitorLocked();
  };
}

bool LogindSleepMonitor::holdsInhibitor() const {
  std::lock_guard lock(mutex_);
  return inhibitorFd_ >= 0;
}

std::optional<std::uint64_t> LogindSleepMonitor::requestInhibitor() {
  {
    std::lock_guard lock(mutex_);
    // Nothing is asked when no observer is registered, an inhibitor is already held or there is no
    // bus; an outstanding call returns its own number so the caller waits for that same answer.
    if (!handler_ || inhibitorFd_ >= 0 || bus_ == nullptr) return std::nullopt;
    if (inhibitCallPending_) return inhibitCallsStarted_;
  }
  // A delay-mode sleep lock: logind holds off sleeping while the returned descriptor stays open.
  const int status = sd_bus_call_method_async(bus_, nullptr, "org.freedesktop.login1", "/org/freedesktop/login1",
                                              "org.freedesktop.login1.Manager", "Inhibit", &onInhibitReply, this,
                                              "ssss", "sleep", "Murmurel", "Finishing a hands-free dictation", "delay");
  if (status < 0) {
    logger_.log(Logger::Level::warn, Logger::Component::app, "Sleep inhibitor unavailable", std::strerror(-status),
                nlohmann::json());
    return std::nullopt;
  }
  inhibitCallPending_ = true;
  std::lock_guard lock(mutex_);
  return ++inhibitCallsStarted_;
}

void LogindSleepMonitor::finishInhibitCalls() {
  {
    std::lock_guard lock(mutex_);
    // The finished counter is set to the started count rather than incremented, so one answer or
    // one closed bus releases every waiter.
    inhibitCallsFinished_ = inhibitCallsStarted_;
  }
  inhibitAnswered_.notify_all();
}

void LogindSleepMonitor::releaseInhibitorLocked() {
  if (inhibitorFd_ < 0) return;
  ::close(inhibitorFd_);
  inhibitorFd_ = -1;
}

// Runs on the reactor's thread while processBus dispatches the reply; an error reply is only
// logged, and every path ends by waking the waiters.
int LogindSleepMonitor::onInhibitReply(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* self = static_cast<LogindSleepMonitor*>(userdata);
  self->inhibitCallPending_ = false;
  std::string problem;
  if (const sd_bus_error* error = sd_bus_message_get_error(message); error != nullptr) {
    problem = errorText(*error, -EIO);
  } else {
    int fd = -1;
    const int status = sd_bus_message_read(message, "h", &fd);
    std::lock_guard lock(self->mutex_);
    // An observer removed meanwhile wants no inhibitor any more.
    if (status < 0) {
      problem = std::strerror(-status);
    } else if (self->handler_ && self->inhibitorFd_ < 0) {
      // The descriptor belongs to the reply; ours is a copy.
      self->inhibitorFd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
      if (self->inhibitorFd_ < 0) problem = std::strerror(errno);
    }
  }
  if (!problem.empty()) {
    self->logger_.log(Logger::Level::warn, Logger::Component::app, "Sleep inhibitor unavailable", problem,
                      nlohmann::json());
  }
  self->finishInhibitCalls();
  return 0;
}

int LogindSleepMonitor::onMatchInstalled(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* self = static_cast<LogindSleepMonitor*>(userdata);
  if (const sd_bus_error* error = sd_bus_message_get_error(message); error != nullptr) {
    self->logger_.log(Logger::Level::warn, Logger::Component::app, "Sleep monitor unavailable", errorText(*error, -EIO),
                      nlohmann::json());
  }
  return 0;
}

// The signal's boolean is true before sleeping, which runs handler_ with mutex_ held, and false
// after resuming, which asks for a fresh inhibitor after unlocking, because requestInhibitor takes
// mutex_ itself.
int LogindSleepMonitor::onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* self = static_cast<LogindSleepMonitor*>(userdata);
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
  std::unique_lock lock(self->mutex_);
  if (!self->handler_) return 0;
  if (sleeping != 0) {
    self->handler_();
  } else {
    lock.unlock();
    self->requestInhibitor();  // resumed with the observer still there
  }
  return 0;
}

}  // namespace murmurel
