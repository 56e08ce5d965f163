// The worker runtime's polish operation. The application gives each request its own
// time budget and the worker enforces it twice: a timer at the deadline asks the engine
// to stop the request, and when the engine returns, the elapsed time decides. The timer
// never decides anything; a result that comes at or after the deadline is a time-out,
// whatever the engine answered.

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <string>


#include "base/clock.h"
#include "base/timer_queue.h"
#include "base/unicode.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/protocol/polish_text_figures.h"
#include "worker/native_worker_support_logger.h"
#include "worker/worker_error_code.h"
#include "worker/worker_runtime.h"

namespace murmurel {
namespace {

constexpr std::string_view kPolishOperation = "polish";
constexpr std::string_view kBackgroundReloadOperation = "polish_background_reload";
// Longer than any polish is waited for; see polish().
constexpr std::int64_t kMaxPolishTimeoutMs = 60 * 60 * 1000;

std::exception_ptr nativeError(NativeRuntimeError error) {
  return std::make_exception_ptr(NativeRuntimeException(error));
}

// Coarse figures of the input: the text itself never reaches the log.
class PolishInputFigures {
 public:
  explicit PolishInputFigures(const NativePolishRequest& request)
      : mode_(request.modeRawValue),
        charCount_(static_cast<std::int64_t>(graphemeCount(request.text))),
        punctuationCount_(WorkerRuntime::punctuationCount(request.text)) {}

  NativeWorkerLogData data() const {
    return {{"operation", kPolishOperation},
            {"mode", mode_},
            {"char_count", charCount_},
            {"input_length_bucket", WorkerRuntime::countBucket(charCount_)},
            {"input_punctuation_count_bucket", WorkerRuntime::countBucket(punctuationCount_)}};
  }

 private:
  std::string mode_;
  std::int64_t charCount_;
  std::int64_t punctuationCount_;
};

void logPolishUnavailable(NativeWorkerSupportLogger& logger, const PolishInputFigures& figures,
                          std::string_view errorCode) {
  NativeWorkerLogData data = figures.data();
  data.insert_or_assign("error_code", errorCode);
  data.insert_or_assign("request_outcome", "unavailable");
  data.insert_or_assign("timeout_phase", "none");
  data.insert_or_assign("connection_invalidated", false);
  data.insert_or_assign("fallback_reason", "polishUnavailable");
  logger.error("native_worker_polish_unavailable", data);
}

void logPolishRuntimeFailure(NativeWorkerSupportLogger& logger, const PolishInputFigures& figures,
                             const std::exception_ptr& error, NativeRuntimeError reported, bool requestScoped) {
  const bool timedOut = reported == NativeRuntimeError::requestTimedOut;
  NativeWorkerLogData data = figures.data();
  data.insert_or_assign("error_code", workerErrorCode(error));
  data.insert_or_assign("fallback_reason", toString(reported));
  data.insert_or_assign("polish_available", requestScoped);
  data.insert_or_assign("request_outcome", timedOut ? "timeout" : "failure");
  data.insert_or_assign("timeout_phase", timedOut ? "polish_request" : "none");
  data.insert_or_assign("connection_invalidated", false);
  logger.info("native_worker_polish_failed", data);
}

}  // namespace

std::int64_t WorkerRuntime::punctuationCount(std::string_view text) { return polishPunctuationCount(text); }

std::string_view WorkerRuntime::countBucket(std::int64_t count) { return polishCountBucket(count); }

NativeRuntimeError WorkerRuntime::polishFailureError(const std::exception_ptr& error, bool requestScoped) {
  if (nativeRuntimeErrorOf(error) == NativeRuntimeError::requestTimedOut) return NativeRuntimeError::requestTimedOut;
  return requestScoped ? NativeRuntimeError::polishRequestFailed : NativeRuntimeError::polishUnavailable;
}

NativePolishResponse WorkerRuntime::polish(std::stop_token stop, const NativePolishRequest& request) {
  Uuid id;
  {
    std::lock_guard lock(mutex_);
    const auto admitted = beginNativeOperationLocked();
    if (!admitted) throwNativeRuntimeError(NativeRuntimeError::shuttingDown);
    id = *admitted;
    activePolishRequestIDs_.insert(request.requestId);
  }
  // Two requests with the same id share one entry; the first to finish removes it.
  struct PolishScope {
    WorkerRuntime& runtime;
    const std::string& requestId;
    Uuid id;
    ~PolishScope() {
      std::lock_guard lock(runtime.mutex_);
      runtime.activePolishRequestIDs_.erase(requestId);
      runtime.activeNativeOperationIDs_.erase(id);
    }
  } scope{*this, request.requestId, id};

  const PolishInputFigures figures(request);
  NativeWorkerLogData started = figures.data();
  started.insert_or_assign("custom_word_count", request.promptContext.customWords.size());
  started.insert_or_assign("style_correction_count", request.promptContext.styleCorrections.size());
  started.insert_or_assign("shortcut_count", request.promptContext.shortcuts.size());
  logger_->info("native_worker_polish_started", started);

  if (request.polishTimeoutMs < 1) throwNativeRuntimeError(NativeRuntimeError::requestTimedOut);
  // Any 64-bit figure may arrive. Far beyond what anyone waits for a polish (the
  // application itself gives up after 20 s), it is held at a bound the timer's
  // arithmetic cannot overflow.
  const std::chrono::milliseconds timeout(std::min(request.polishTimeoutMs, kMaxPolishTimeoutMs));

  enum class EngineState { absent, coldDegraded, cold, warm };
  EngineState engineState;
  std::shared_ptr<WorkerPolishProcessing> engine;
  {
    std::lock_guard lock(mutex_);
    engine = polishRuntime_;
    if (!engine) {
      engineState = EngineState::absent;
    } else if (!engine->isLoaded()) {
      engineState = currentHealth_.state == NativeRuntimeState::degradedPolish ? EngineState::coldDegraded
                                                                                : EngineState::cold;
    } else {
      engineState = EngineState::warm;
      const bool whisperLoaded = whisperRuntime_ && whisperRuntime_->isLoaded();
      setHealthLocked(whisperLoaded ? NativeRuntimeState::ready : currentHealth_.state, whisperLoaded, true);
    }
  }
  switch (engineState) {
    case EngineState::absent:
    case EngineState::coldDegraded:
      // Polish is known to be gone: answer at once, and leave reloading to the next
      // initialize call.
      logPolishUnavailable(*logger_, figures, toString(NativeRuntimeError::polishUnavailable));
      throwNativeRuntimeError(NativeRuntimeError::polishUnavailable);
    case EngineState::cold: {
      // The request does not wait for a load; a later dictation finds the engine warm.
      scheduleBackgroundPolishReload(kBackgroundReloadOperation);
      const auto timedOut = nativeError(NativeRuntimeError::requestTimedOut);
      logPolishRuntimeFailure(*logger_, figures, timedOut, NativeRuntimeError::requestTimedOut, true);
      throwNativeRuntimeError(NativeRuntimeError::requestTimedOut);
    }
    case EngineState::warm:
      break;
  }

  // Measured on the deadline's own clock: one that a change of the system time cannot
  // move, so a request in time never looks late, nor a late one in time.
  auto elapsed = [&, start = polishClock_.now()] {
    return std::chrono::floor<std::chrono::milliseconds>(polishClock_.now() - start);
  };
  // The timer keeps the engine it was armed for: a reconfiguration may replace the
  // runtime's engine while this request still runs in the old one.
  TimerQueue::Handle deadline =
      polishTimeouts_->scheduleAfter(timeout, [engine, requestId = request.requestId] { engine->cancel(requestId); });

  std::exception_ptr failure;
  try {
    NativePolishResponse response = engine->polish(stop, request);
    deadline.cancel();
    if (elapsed() < timeout) {
      NativeWorkerLogData data = figures.data();
      data.insert_or_assign("llm_ms", response.llmMs);
      data.insert_or_assign("request_outcome", response.fallbackReason ? "validation_rejection" : "success");
      data.insert_or_assign("timeout_phase", "none");
      data.insert_or_assign("connection_invalidated", false);
      data.insert_or_assign("fallback_reason", response.fallbackReason.value_or(""));
      logger_->info("native_worker_polish_succeeded", data);
      return response;
    }
    failure = nativeError(NativeRuntimeError::requestTimedOut);
  } catch (...) {
    failure = std::current_exception();
  }
  deadline.cancel();

  const std::exception_ptr effective =
      elapsed() >= timeout ? nativeError(NativeRuntimeError::requestTimedOut) : failure;
  bool requestScoped = true;
  if (!NativePolishFailureClassifier::preservesAvailability(effective)) {
    // Anything else is the engine's failure; whether it still holds its model tells a
    // failed request from a lost engine.
    requestScoped = engine->isLoaded();
    if (!requestScoped) {
      std::lock_guard lock(mutex_);
      setHealthLocked(NativeRuntimeState::degradedPolish, currentHealth_.whisperLoaded, false);
    }
  }
  const NativeRuntimeError reported = polishFailureError(effective, requestScoped);
  logPolishRuntimeFailure(*logger_, figures, effective, reported, requestScoped);
  throwNativeRuntimeError(reported);
}

}  // namespace murmurel
