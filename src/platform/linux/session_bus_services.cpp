#include "platform/linux/session_bus_services.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <cstring>

#include <nlohmann/json.hpp>
#include <systemd/sd-bus.h>

#include "diagnostics/logger.h"

namespace murmurel {

namespace {

constexpr std::uint64_t kCallTimeoutUsec = 2'000'000;

// A private connection: sd-bus connections belong to one thread at a time.
sd_bus* openBus(const std::string& address, bool system, std::string& problem) {
  sd_bus* bus = nullptr;
  int status = 0;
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
    problem = std::strerror(-status);
    sd_bus_flush_close_unref(bus);
    return nullptr;
  }
  return bus;
}

std::string errorText(const sd_bus_error& error, int status) {
  if (error.message != nullptr) return error.message;
  if (error.name != nullptr) return error.name;
  return std::strerror(-status);
}

}  // namespace

// MARK: Notifications

FreedesktopUserNotifier::FreedesktopUserNotifier(Logger& logger, TaskPool& pool, std::string busAddress)
    : busAddress_(std::move(busAddress)), logger_(logger), queue_(pool, "user-notifier") {}

FreedesktopUserNotifier::~FreedesktopUserNotifier() { flush(); }

void FreedesktopUserNotifier::flush() {
  queue_.sync([] {});
}

void FreedesktopUserNotifier::notify(const std::string& identifier, const std::string& title,
                                     const std::string& body) {
  queue_.post([this, identifier, title, body] {
    Logger& logger = logger_;
    std::string problem;
    sd_bus* bus = openBus(busAddress_, false, problem);
    if (bus == nullptr) {
      logger.log(Logger::Level::warn, Logger::Component::app, "Notification failed", problem, nlohmann::json());
      return;
    }
    const auto previous = shownIds_.find(identifier);
    const std::uint32_t replaces = previous == shownIds_.end() ? 0 : previous->second;
    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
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

// MARK: Sleep

LogindSleepMonitor::LogindSleepMonitor(Logger& logger, std::string busAddress)
    : busAddress_(std::move(busAddress)), logger_(logger) {
  Logger& log = logger_;
  std::string problem;
  bus_ = openBus(busAddress_, true, problem);
  if (bus_ == nullptr) {
    log.log(Logger::Level::warn, Logger::Component::app, "Sleep monitor unavailable", problem, nlohmann::json());
    return;
  }
  const int status = sd_bus_match_signal(bus_, &match_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                         "org.freedesktop.login1.Manager", "PrepareForSleep", &onPrepareForSleep,
                                         this);
  wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (status < 0 || wakeFd_ < 0) {
    log.log(Logger::Level::warn, Logger::Component::app, "Sleep monitor unavailable",
            std::strerror(status < 0 ? -status : errno), nlohmann::json());
    return;
  }
  thread_ = std::jthread([this](std::stop_token token) { run(token); });
}

LogindSleepMonitor::~LogindSleepMonitor() {
  if (thread_.joinable()) {
    thread_.request_stop();
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
    thread_.join();
  }
  std::lock_guard lock(mutex_);
  releaseInhibitorLocked();
  sd_bus_slot_unref(match_);
  sd_bus_flush_close_unref(bus_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

std::function<void()> LogindSleepMonitor::observeWillSleep(std::function<void()> handler) {
  std::lock_guard lock(mutex_);
  if (bus_ == nullptr) return [] {};
  handler_ = std::move(handler);
  const std::uint64_t generation = ++observerGeneration_;
  takeInhibitorLocked();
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

void LogindSleepMonitor::takeInhibitorLocked() {
  if (inhibitorFd_ >= 0) return;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int status = sd_bus_call_method(bus_, "org.freedesktop.login1", "/org/freedesktop/login1",
                                  "org.freedesktop.login1.Manager", "Inhibit", &error, &reply, "ssss", "sleep",
                                  "Murmurel", "Finishing a hands-free dictation", "delay");
  int fd = -1;
  if (status >= 0) status = sd_bus_message_read(reply, "h", &fd);
  if (status >= 0) {
    // The descriptor belongs to the reply; ours is a copy.
    inhibitorFd_ = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  }
  if (status < 0 || inhibitorFd_ < 0) {
    Logger& log = logger_;
    log.log(Logger::Level::warn, Logger::Component::app, "Sleep inhibitor unavailable",
            status < 0 ? errorText(error, status) : std::string(std::strerror(errno)), nlohmann::json());
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
}

void LogindSleepMonitor::releaseInhibitorLocked() {
  if (inhibitorFd_ < 0) return;
  ::close(inhibitorFd_);
  inhibitorFd_ = -1;
}

int LogindSleepMonitor::onPrepareForSleep(sd_bus_message* message, void* userdata, sd_bus_error*) {
  auto* self = static_cast<LogindSleepMonitor*>(userdata);
  int sleeping = 0;
  if (sd_bus_message_read(message, "b", &sleeping) < 0) return 0;
  // Called from run(), with the lock held.
  if (!self->handler_) return 0;
  if (sleeping != 0) {
    self->handler_();
  } else {
    self->takeInhibitorLocked();  // resumed with the observer still there
  }
  return 0;
}

void LogindSleepMonitor::run(std::stop_token token) {
  while (!token.stop_requested()) {
    pollfd fds[2] = {};
    std::uint64_t timeoutUsec = UINT64_MAX;
    {
      std::lock_guard lock(mutex_);
      int status = 0;
      while ((status = sd_bus_process(bus_, nullptr)) > 0) {
      }
      if (status < 0) {
        Logger& log = logger_;
        log.log(Logger::Level::warn, Logger::Component::app, "Sleep monitor stopped", std::strerror(-status),
                nlohmann::json());
        return;
      }
      fds[0].fd = sd_bus_get_fd(bus_);
      fds[0].events = static_cast<short>(sd_bus_get_events(bus_));
      sd_bus_get_timeout(bus_, &timeoutUsec);
    }
    fds[1].fd = wakeFd_;
    fds[1].events = POLLIN;
    int timeoutMs = -1;
    if (timeoutUsec != UINT64_MAX) {
      timespec now{};
      clock_gettime(CLOCK_MONOTONIC, &now);
      const std::uint64_t nowUsec = static_cast<std::uint64_t>(now.tv_sec) * 1'000'000 + now.tv_nsec / 1000;
      timeoutMs = timeoutUsec <= nowUsec ? 0 : static_cast<int>(std::min<std::uint64_t>((timeoutUsec - nowUsec + 999) / 1000, 60'000));
    }
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) return;
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const auto got = ::read(wakeFd_, &count, sizeof count);
    }
  }
}

}  // namespace murmurel
