/*
 * Stands in for a desktop notification service and a login manager on a private D-Bus address,
 * each owning a well-known name through its own sd-bus connection. FakeBusService connects, claims
 * the name and runs a loop thread that drains queued work, dispatches incoming calls and waits
 * briefly; each subclass registers its object vtable in its constructor and then calls start.
 * Method handlers run on that loop thread and record what they receive under the shared mutex, so
 * tests read copies through shown(), inhibitors() or heldInhibitors() from any thread. Signals go
 * out by queueing a closure with onBusThread rather than touching the connection from the caller's
 * thread.
 */
#pragma once

// A notification server and a login manager of the test's own, each on its own
// connection to a private bus, serving the few calls the session makes: Notify, Inhibit
// and the PrepareForSleep signal.

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

namespace murmurel::testing {

// Runs one bus connection on its own thread; work for the connection is queued to it.
class FakeBusService {
 public:
  FakeBusService(const std::string& address, const char* name) {
    // The steps run in order: set the address, act as a client, start, then claim the name. Any of
    // them failing throws with the name in the message.
    if (sd_bus_new(&bus_) < 0 || sd_bus_set_address(bus_, address.c_str()) < 0 || sd_bus_set_bus_client(bus_, 1) < 0 ||
        sd_bus_start(bus_) < 0 || sd_bus_request_name(bus_, name, 0) < 0) {
      throw std::runtime_error(std::string("cannot serve ") + name);
    }
  }
  // The stop flag is seen within one wait period, and the loop thread is joined before the slots
  // and the connection are released, so no dispatch is still using them.
  virtual ~FakeBusService() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (auto* slot : slots_) sd_bus_slot_unref(slot);
    sd_bus_flush_close_unref(bus_);
  }

  // Meant to be called once, after the subclass has registered its objects; both subclasses call
  // it as the last step of their constructors.
  void start() {
    thread_ = std::thread([this] {
      while (!stop_) {
        std::vector<std::function<void(sd_bus*)>> work;
        {
          std::lock_guard lock(mutex_);
          // The queue is swapped out under the lock so the closures run without holding the mutex,
          // which the handlers also take.
          work.swap(work_);
        }
        for (auto& item : work) item(bus_);
        // sd_bus_process returns a positive value while it handled something, so this drains every
        // pending message before waiting.
        while (sd_bus_process(bus_, nullptr) > 0) {
        }
        // The timeout is in microseconds: 20'000 is 20 ms.
        sd_bus_wait(bus_, 20'000);  // short, so that queued work and stop are seen
      }
    });
  }

  // The closure runs on the loop's next pass, up to about one wait period later; the caller does
  // not wait for it.
  void onBusThread(std::function<void(sd_bus*)> work) {
    std::lock_guard lock(mutex_);
    work_.push_back(std::move(work));
  }

 protected:
  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  // Guards work_ here and the calls each subclass records.
  std::mutex mutex_;

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::function<void(sd_bus*)>> work_;
  std::thread thread_;
};

class FakeNotificationServer final : public FakeBusService {
 public:
  struct Shown {
    std::string appName;
    std::uint32_t replacesId;
    std::string summary;
    std::string body;
  };

  explicit FakeNotificationServer(const std::string& address)
      : FakeBusService(address, "org.freedesktop.Notifications") {
    // Notify takes the app name, replaced id, icon, summary, body, actions, hints and timeout, and
    // answers with one id.
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Notify", "susssasa{sv}i", "u", &FakeNotificationServer::notify, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_VTABLE_END};
    sd_bus_slot* slot = nullptr;
    sd_bus_add_object_vtable(bus_, &slot, "/org/freedesktop/Notifications", "org.freedesktop.Notifications", vtable,
                             this);
    slots_.push_back(slot);
    start();
  }

  std::vector<Shown> shown() {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  // Reads only the first five arguments; actions, hints and timeout stay unread. Ids are the count
  // of notifications so far plus 100, so the third one ever shown gets 103, whatever replacesId
  // asked for.
  static int notify(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeNotificationServer*>(userdata);
    const char* app = nullptr;
    std::uint32_t replaces = 0;
    const char* icon = nullptr;
    const char* summary = nullptr;
    const char* body = nullptr;
    if (int status = sd_bus_message_read(message, "susss", &app, &replaces, &icon, &summary, &body); status < 0) {
      return status;
    }
    std::uint32_t id = 0;
    {
      std::lock_guard lock(self->mutex_);
      self->shown_.push_back({app, replaces, summary, body});
      id = static_cast<std::uint32_t>(self->shown_.size()) + 100;
    }
    return sd_bus_reply_method_return(message, "u", id);
  }

  std::vector<Shown> shown_;
};

class FakeLogind final : public FakeBusService {
 public:
  explicit FakeLogind(const std::string& address) : FakeBusService(address, "org.freedesktop.login1") {
    static const sd_bus_vtable vtable[] = {
        SD_BUS_VTABLE_START(0),
        SD_BUS_METHOD("Inhibit", "ssss", "h", &FakeLogind::inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
        SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
        SD_BUS_VTABLE_END};
    sd_bus_slot* slot = nullptr;
    sd_bus_add_object_vtable(bus_, &slot, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", vtable, this);
    slots_.push_back(slot);
    start();
  }
  ~FakeLogind() override {
    // Closing the kept write ends shows every client still holding a read end an end of file.
    for (int fd : heldEnds_) ::close(fd);
  }

  void prepareForSleep(bool sleeping) {
    // The signal is emitted from the loop thread on its next pass, not before this returns.
    onBusThread([sleeping](sd_bus* bus) {
      sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep", "b",
                         sleeping ? 1 : 0);
    });
  }

  struct Inhibitor {
    std::string what, who, why, mode;
  };
  std::vector<Inhibitor> inhibitors() {
    std::lock_guard lock(mutex_);
    return inhibitors_;
  }
  // Inhibitors whose client still holds its descriptor.
  int heldInhibitors() {
    std::lock_guard lock(mutex_);
    int held = 0;
    for (int fd : heldEnds_) {
      pollfd p{fd, 0, 0};
      if (::poll(&p, 1, 0) >= 0 && (p.revents & POLLERR) == 0) ++held;
    }
    return held;
  }

 private:
  // Records the four strings, then hands the client the read end of a fresh pipe as its inhibitor
  // while keeping the write end, so heldInhibitors can later tell whether the client let go.
  static int inhibit(sd_bus_message* message, void* userdata, sd_bus_error*) {
    auto* self = static_cast<FakeLogind*>(userdata);
    const char* what = nullptr;
    const char* who = nullptr;
    const char* why = nullptr;
    const char* mode = nullptr;
    if (int status = sd_bus_message_read(message, "ssss", &what, &who, &why, &mode); status < 0) return status;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) < 0) return -errno;
    {
      // Recorded before the reply, so that a caller that got its answer sees it here.
      std::lock_guard lock(self->mutex_);
      self->inhibitors_.push_back({what, who, why, mode});
      self->heldEnds_.push_back(ends[1]);
    }
    const int status = sd_bus_reply_method_return(message, "h", ends[0]);
    ::close(ends[0]);  // the reply carries its own copy
    return status;
  }

  std::vector<Inhibitor> inhibitors_;
  std::vector<int> heldEnds_;
};

}  // namespace murmurel::testing
