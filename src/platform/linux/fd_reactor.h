#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace murmurel {

// One thread that waits on many descriptors at once, for the desktop's sockets that
// only need reading when they have something to say (rtnetlink, an X connection, a bus
// connection). Each watch has a callback that runs on the reactor's thread when its
// descriptor is ready or its deadline passes; callbacks must be short and hand any
// real work on to a queue of their consumer's.
//
// A callback answers what its watch waits for next, or nothing to end the watch.
// Deadlines are on std::chrono::steady_clock, which is CLOCK_MONOTONIC on Linux.
class FdReactor {
 public:
  struct Interest {
    short events = 0;  // poll() events; 0 waits for the deadline alone
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };
  // `revents` is what poll() reported, 0 when the deadline passed or the watch was
  // triggered.
  using Callback = std::function<std::optional<Interest>(short revents)>;
  using WatchId = std::uint64_t;

  // Starts the thread, named `name` (at most 15 characters are kept).
  explicit FdReactor(std::string name = "fd-reactor");
  // Stops the thread; see stop().
  ~FdReactor();
  FdReactor(const FdReactor&) = delete;
  FdReactor& operator=(const FdReactor&) = delete;

  // Watches `fd`, which stays the caller's: unwatch it before closing it. 0 once the
  // reactor has stopped. Safe from any thread.
  WatchId watch(int fd, Interest interest, Callback callback);
  // Runs the watch's callback once soon, as though its descriptor were ready (for
  // input a library has already read into its own buffers).
  void trigger(WatchId id);
  // Ends a watch. When it returns, the callback is not running and will never run
  // again, and the callback with its captures is destroyed. From inside the watch's
  // own callback it returns at once, and the callback is destroyed after it returns.
  // Unknown or ended watches are ignored.
  void unwatch(WatchId id);
  // Runs `work` on the reactor's thread and waits for it (inline when called there).
  // false, without running it, once the reactor has stopped.
  bool invoke(const std::function<void()>& work);
  bool onReactorThread() const;

  // Ends the thread once the callback running now returns. Watches left are never
  // called again; their callbacks are destroyed with the reactor, or by unwatch.
  void stop();

 private:
  struct Watch {
    int fd;
    Interest interest;
    bool triggered = false;
    Callback callback;
  };
  void run();
  void wake() const;
  // Runs what invoke() queued; called with mutex_ held, which it lets go meanwhile.
  void runInvocations(std::unique_lock<std::mutex>& lock);

  const int wakeFd_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;  // a callback or an invocation finished
  std::map<WatchId, std::shared_ptr<Watch>> watches_;
  WatchId nextId_ = 1;
  WatchId running_ = 0;  // the watch whose callback runs now
  struct Invocation {
    const std::function<void()>* work = nullptr;
    bool done = false;
    bool ran = false;
    std::exception_ptr failure;
  };
  std::vector<Invocation*> invocations_;
  bool stopping_ = false;
  std::string name_;
  std::thread thread_;
  std::thread::id threadId_;
};

}  // namespace murmurel
