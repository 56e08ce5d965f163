#include "base/background_executor.h"

#include <pthread.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <system_error>

namespace murmurel {

namespace {

// The executor whose item the current thread runs, so that waitUntilIdle called from
// inside an item does not wait for itself.
thread_local const void* tCurrentExecutor = nullptr;

constexpr std::size_t kKernelThreadNameBytes = 15;

void reportOnStandardError(std::string_view threadName, std::exception_ptr error) {
  std::string what = "an exception that is not a std::exception";
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  std::fprintf(stderr, "Background work on thread \"%.*s\" ended with an exception: %s\n",
               static_cast<int>(threadName.size()), threadName.data(), what.c_str());
}

}  // namespace

struct BackgroundExecutor::State {
  State(TaskPool& pool, std::string name, Options options)
      : pool(pool),
        threadName(name.substr(0, kKernelThreadNameBytes)),
        reportException(options.reportException ? std::move(options.reportException)
                                                : ExceptionReporter(reportOnStandardError)),
        startThread(std::move(options.startThread)) {}

  TaskPool& pool;
  const std::string threadName;
  const ExceptionReporter reportException;
  const ThreadStarter startThread;
  std::stop_source stop;

  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::size_t running = 0;

  void finished() {
    {
      std::lock_guard lock(mutex);
      --running;
    }
    changed.notify_all();
  }
};

BackgroundExecutor::BackgroundExecutor(TaskPool& pool, std::string threadName, Options options)
    : state_(std::make_shared<State>(pool, std::move(threadName), std::move(options))) {}

BackgroundExecutor::~BackgroundExecutor() = default;

const std::string& BackgroundExecutor::threadName() const { return state_->threadName; }

void BackgroundExecutor::startItem(std::function<void(std::stop_token)> work) {
  {
    std::lock_guard lock(state_->mutex);
    ++state_->running;
  }
  std::function<void()> body = [state = state_, work = std::move(work), ownThread = bool(state_->startThread)]() mutable {
    // The pool names its thread after the executor while the item runs.
    if (ownThread) pthread_setname_np(pthread_self(), state->threadName.c_str());
    tCurrentExecutor = state.get();
    try {
      work(state->stop.get_token());
    } catch (...) {
      try {
        state->reportException(state->threadName, std::current_exception());
      } catch (...) {
        // A reporter that fails has nobody left to tell.
      }
    }
    // What the item captured goes before it counts as over, so that an owner woken by
    // waitUntilIdle may tear down whatever those captures pointed at.
    work = nullptr;
    tCurrentExecutor = nullptr;
    state->finished();
  };
  try {
    if (state_->startThread) {
      state_->startThread(std::move(body)).detach();
    } else if (!state_->pool.postBlocking(std::move(body), state_->threadName)) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                              "the task pool is shut down");
    }
  } catch (...) {
    state_->finished();
    throw;
  }
}

void BackgroundExecutor::requestStop() { state_->stop.request_stop(); }

void BackgroundExecutor::waitUntilIdle() const {
  const std::size_t own = tCurrentExecutor == state_.get() ? 1 : 0;
  TaskPool::BlockingScope waiting;
  std::unique_lock lock(state_->mutex);
  state_->changed.wait(lock, [&] { return state_->running == own; });
}

std::size_t BackgroundExecutor::runningCount() const {
  std::lock_guard lock(state_->mutex);
  return state_->running;
}

}  // namespace murmurel
