#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include "base/task_pool.h"

namespace murmurel {

// Fire-and-forget work that may wait a long time (a blocking read, a whole request):
// each item gets a pool thread at once, as blocking work of the pool, so it never waits
// behind other work nor holds it up; the thread goes back to the pool afterwards.
// While it runs an item the thread carries the executor's name, so it can be told
// apart in a debugger, `top -H` or a crash report.
//
// The items co-own the executor's state, so an item may outlive the executor object,
// and may even be what destroys it; the destructor never waits. An owner that has to
// know the work is over (a service going down, a test) calls `waitUntilIdle`.
//
// An exception that escapes an item ends that item only: it is caught on the item's
// thread and handed to the reporter instead of terminating the process.
class BackgroundExecutor {
 public:
  // Told which executor's item failed and with what; runs on the item's thread.
  using ExceptionReporter = std::function<void(std::string_view threadName, std::exception_ptr error)>;
  using ThreadStarter = std::function<std::thread(std::function<void()>)>;

  struct Options {
    // Empty: one line on stderr.
    ExceptionReporter reportException;
    // Makes a thread of its own for each item instead of taking a pool thread. Tests
    // make it fail or hold it up.
    ThreadStarter startThread;
  };

  // The kernel keeps 15 bytes of a thread's name; a longer `threadName` is cut there.
  BackgroundExecutor(TaskPool& pool, std::string threadName, Options options = {});
  ~BackgroundExecutor();
  BackgroundExecutor(const BackgroundExecutor&) = delete;
  BackgroundExecutor& operator=(const BackgroundExecutor&) = delete;

  // The name the threads carry, as cut for the kernel.
  const std::string& threadName() const;

  // Runs `work` on a thread of the pool. `work` takes nothing or a std::stop_token, which
  // `requestStop` triggers. Throws std::system_error when no thread can be had: the
  // work is then dropped without having run, and nothing of it is left counted.
  template <typename F>
  void start(F&& work) {
    if constexpr (std::is_invocable_v<F&, std::stop_token>) {
      startItem(std::function<void(std::stop_token)>(std::forward<F>(work)));
    } else {
      startItem([body = std::forward<F>(work)](std::stop_token) mutable { body(); });
    }
  }

  // Asks every item, running or started later, to stop; an item that ignores its token
  // is not affected.
  void requestStop();

  // Blocks until every item started here has returned and what it captured has been
  // destroyed. Called from one of this executor's own items, it waits for the others.
  void waitUntilIdle() const;

  // Items started and not yet over.
  std::size_t runningCount() const;

 private:
  struct State;
  void startItem(std::function<void(std::stop_token)> work);

  std::shared_ptr<State> state_;
};

}  // namespace murmurel
