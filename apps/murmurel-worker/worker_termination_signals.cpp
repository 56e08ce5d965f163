#include "worker_termination_signals.h"

#include <pthread.h>
#include <signal.h>

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "worker/native_worker_support_logger.h"

namespace murmurel {
namespace {

constexpr std::chrono::milliseconds kLongestGrace{3'600'000};

// The signals the worker watches: those of the three it did not find ignored. One the
// application was started with ignored (nohup's SIGHUP, a background job's SIGINT) the
// worker inherits ignored, and it stays so: blocked, it would be queued and taken here.
// Fixed by blockWorkerTerminationSignals, before the watch's thread exists.
sigset_t gWatched;

bool ignored(int number) {
  struct sigaction current {};
  return ::sigaction(number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Ends the process as the signal's default action does, so that whoever waits for the
// worker sees it ended by that signal.
[[noreturn]] void endBySignal(int number) {
  // The application spawns the worker with the default disposition; nothing of ours
  // changes it, but a library might have.
  ::signal(number, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, number);
  // Pending on this thread while blocked here, delivered as it is unblocked.
  ::raise(number);
  ::pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  std::_Exit(128 + number);
}

timespec relative(std::chrono::steady_clock::duration left) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(left);
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(left - seconds);
  return timespec{static_cast<time_t>(seconds.count()), static_cast<long>(nanoseconds.count())};
}

void watch(const std::shared_ptr<NativeWorkerSupportLogger>& logger, WorkerTerminationSignalWatchOptions options) {
  const sigset_t set = gWatched;
  // The first signal left to the application, and when the worker ends by it.
  std::optional<int> deferred;
  std::chrono::steady_clock::time_point deadline;
  while (true) {
    siginfo_t info{};
    int number = -1;
    if (!deferred) {
      number = ::sigwaitinfo(&set, &info);
    } else {
      const auto left = deadline - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) {
        logger->info("native_worker_termination_grace_ended", {{"signal", *deferred}});
        endBySignal(*deferred);
      }
      const timespec wait = relative(left);
      number = ::sigtimedwait(&set, &info, &wait);
    }
    // Interrupted, or the grace is over: the loop looks again.
    if (number < 0) continue;
    if (options.application > 0 && info.si_pid == options.application) endBySignal(number);
    logger->info("native_worker_termination_signal_left_to_application",
                 {{"signal", number}, {"grace_ms", static_cast<std::int64_t>(options.grace.count())}});
    if (!deferred) {
      deferred = number;
      deadline = std::chrono::steady_clock::now() + options.grace;
    }
  }
}

}  // namespace

void blockWorkerTerminationSignals() {
  sigemptyset(&gWatched);
  for (int number : {SIGTERM, SIGINT, SIGHUP}) {
    if (!ignored(number)) sigaddset(&gWatched, number);
  }
  ::pthread_sigmask(SIG_BLOCK, &gWatched, nullptr);
}

void startWorkerTerminationSignalWatch(std::shared_ptr<NativeWorkerSupportLogger> logger,
                                       WorkerTerminationSignalWatchOptions options) {
  std::thread([logger = std::move(logger), options] {
    ::pthread_setname_np(::pthread_self(), "worker-signals");
    watch(logger, options);
  }).detach();
}

std::chrono::milliseconds workerTerminationGrace(const EnvironmentVariables& variables) {
  const std::optional<std::string> text = variableValue(variables, kWorkerTerminationGraceVariable);
  if (!text || text->empty()) return kWorkerTerminationGrace;
  long long milliseconds = 0;
  const char* end = text->data() + text->size();
  const auto [stop, error] = std::from_chars(text->data(), end, milliseconds);
  if (error != std::errc() || stop != end || milliseconds < 0 || milliseconds > kLongestGrace.count()) {
    return kWorkerTerminationGrace;
  }
  return std::chrono::milliseconds(milliseconds);
}

}  // namespace murmurel
