// The polish step: one request to the worker's language model raced against a soft
// deadline, with the raw transcript as the answer whenever polish is not available,
// would not fit the model, fails, is late or is refused by the worker's own
// validation. A polish problem never fails the dictation, and its diagnostics carry
// counts, buckets and classes only, never the user's text.

#include <cmath>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/one_shot.h"
#include "base/task_pool.h"
#include "base/unicode.h"
#include "base/user_defaults.h"
#include "base/uuid.h"
#include "diagnostics/logger.h"
#include "dictation/dictation_service.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "native_runtime/protocol/native_runtime_error.h"

namespace murmurel {
namespace {

using Json = nlohmann::json;
// Samples per second of every recording here; runPolishStep divides the sample count by it, so
// 32000 samples are 2.0 s.
constexpr std::int64_t kSampleRate = 16000;

// The one character count every diagnostic in this file uses, widened to a signed 64-bit value for
// the JSON fields.
std::int64_t characterCount(std::string_view text) { return static_cast<std::int64_t>(graphemeCount(text)); }

// (later − earlier) in whole milliseconds, halves away from zero.
std::int64_t roundedMilliseconds(Clock::Instant earlier, Clock::Instant later) {
  // Divides the tick count by 1e6, which treats ticks as nanoseconds: 2,499,600 gives 2.4996 and
  // rounds to 2 ms, while 2,500,000 gives 2.5 and rounds to 3.
  return std::llround(static_cast<double>((later - earlier).count()) / 1e6);
}

}  // namespace

// ---- Error rules ----

bool DictationService::isPolishTimeout(const std::exception_ptr& error) {
  // Only the runtime's own request time-out counts; an exception without a runtime code compares
  // unequal to it and is not a time-out.
  return nativeRuntimeErrorOf(error) == NativeRuntimeError::requestTimedOut;
}

// The short reason stored in the step result and the logs: the three codes for a worker or runtime
// that is gone share one reason, and an exception without a runtime code, or an unlisted code,
// becomes "llm error".
std::string DictationService::polishFallbackReason(const std::exception_ptr& error) {
  const std::optional<NativeRuntimeError> code = nativeRuntimeErrorOf(error);
  if (!code) return "llm error";
  switch (*code) {
    case NativeRuntimeError::requestTimedOut: return "llm timeout";
    case NativeRuntimeError::workerUnavailable:
    case NativeRuntimeError::runtimeNotReady:
    case NativeRuntimeError::shuttingDown: return "llm worker unavailable";
    case NativeRuntimeError::polishUnavailable: return "llm unavailable";
    default: return "llm error";
  }
}

// Finer than the reason: polishUnavailable joins the worker-gone codes as global_unavailable, and
// an error without a runtime code ("generation") is told apart from an unlisted runtime code
// ("request_failure").
std::string DictationService::polishFailureClass(const std::exception_ptr& error) {
  const std::optional<NativeRuntimeError> code = nativeRuntimeErrorOf(error);
  if (!code) return "generation";
  switch (*code) {
    case NativeRuntimeError::requestTimedOut: return "timeout";
    case NativeRuntimeError::workerUnavailable:
    case NativeRuntimeError::runtimeNotReady:
    case NativeRuntimeError::shuttingDown:
    case NativeRuntimeError::polishUnavailable: return "global_unavailable";
    case NativeRuntimeError::polishRequestFailed: return "generation";
    default: return "request_failure";
  }
}

// ---- Deadline race ----

std::optional<DictationService::PolishTaskOutcome> DictationService::firstPolishResultOrSoftDeadline(
    PolishTask task, std::int64_t visibleFallbackDeadlineMs, TaskPool& pool, const Clock& clock) {
  // Shared with the two racers, which may resolve it after the race is decided.
  auto first = std::make_shared<OneShot<std::optional<PolishTaskOutcome>>>();
  // A negative budget is clamped to zero, so the deadline is the current instant rather than one
  // in the past.
  const Clock::Instant deadline = clock.now() + std::chrono::milliseconds(std::max<std::int64_t>(visibleFallbackDeadlineMs, 0));
  // Neither racer costs a thread: the deadline is a delayed entry of the pool's timer
  // for the clock, and the result arrives as the polish task's continuation. The polish
  // task itself runs on, and whoever lost the race to it watches it from then on.
  const std::shared_ptr<detail::ClockTimer> timer = pool.timerFor(clock);
  // The lambda holds its own reference to `first`, so the OneShot stays alive however late the
  // timer entry fires.
  const std::uint64_t deadlineEntry = timer->add(deadline, [first] { first->resolve(std::nullopt); });
  // Registered as the task's continuation, so it runs when the task ends even if the deadline
  // already decided the race.
  task.whenDone([first](const std::shared_future<NativePolishResponse>& result) {
    try {
      // get() rethrows a failure of the task; it is caught below and carried as the outcome's
      // error, so the waiting caller rethrows it rather than this continuation.
      first->resolve(PolishTaskOutcome{result.get(), nullptr});
    } catch (...) {
      first->resolve(PolishTaskOutcome{std::nullopt, std::current_exception()});
    }
  });
  // Blocks until one racer resolves: an empty optional means the deadline won, a filled one
  // carries the task's response or its error.
  std::optional<PolishTaskOutcome> outcome = first->wait({});
  // Removing the entry keeps a race that the polish task won from leaving its deadline behind in
  // the shared timer.
  timer->remove(deadlineEntry);
  return outcome;
}

// ---- The single step ----

DictationService::PolishStepResult DictationService::runPolishStep(std::stop_token token, const std::string& rawText,
                                                                   std::int64_t sampleCount,
                                                                   std::optional<std::int64_t> leadingSilenceMs,
                                                                   PowerMode powerMode,
                                                                   const DictationProcessingConfig& config,
                                                                   ChunkedPolishMetrics chunkedPolishMetrics) {
  // Speech time without the leading silence: 48000 samples are 3.0 s, and 500 ms of silence leaves
  // 2.5 s; a negative silence counts as none.
  double activeSeconds = static_cast<double>(sampleCount) / static_cast<double>(kSampleRate) -
                         (leadingSilenceMs ? static_cast<double>(std::max<std::int64_t>(*leadingSilenceMs, 0)) / 1000.0
                                           : 0.0);
  // A silence longer than the recording gives a negative time, e.g. 16000 samples with 1500 ms of
  // silence gives -0.5, which the negated comparison turns into 0.
  if (!(activeSeconds > 0)) activeSeconds = 0;  // also a non-number
  const std::int64_t tokens = estimatedTokenCount(rawText);
  const std::int64_t deadline = dynamicPolishDeadlineMs(activeSeconds, tokens);

  NativePolishStepInput input;
  input.rawText = rawText;
  input.powerMode = powerMode;
  input.customWords = config.allCustomWords;
  input.shortcuts = config.shortcuts;
  input.styleCorrections = config.styleCorrections;
  input.priority = NativeRuntimeSerialQueue::Priority::userInitiated;
  input.chunkedPolishMetrics = std::move(chunkedPolishMetrics);
  PolishStepRuntimeContext& context = input.context;
  // A deadline under 1 ms becomes a visible deadline of 0, so the race's deadline is the moment
  // the race starts.
  context.boundedVisibleFallbackDeadlineMs = deadline < 1 ? 0 : deadline;
  context.requestedPolishTimeoutMs = deadline;
  // Set only for a deadline of at least 1 ms; otherwise it stays empty, and the diagnostic and
  // worker timeouts below read 0.
  if (deadline >= 1) context.foregroundPolishTimeoutMs = std::min(context.boundedVisibleFallbackDeadlineMs, deadline);
  context.diagnosticPolishTimeoutMs = context.foregroundPolishTimeoutMs.value_or(0);
  context.activeRecordingMs = std::llround(activeSeconds * 1000.0);
  context.rawTokenEstimate = tokens;
  context.rawPunctuationCount = punctuationCount(rawText);
  // The worker receives the same timeout the diagnostics report, so the request and the logs
  // agree.
  input.polishTimeoutMs = context.diagnosticPolishTimeoutMs;
  // Logged before the availability and budget checks, so a step leaves this record even when it
  // falls back at once.
  logPolishInputPrepared(rawText, context);

  // Builds the result of the two checks made before any request: the raw text, 0 ms, not polished,
  // with the given reason; the token estimate is passed in because the budget check logs the
  // needed count instead of the transcript's.
  auto refused = [&](std::string reason, std::string failureClass, std::string availability, std::string outcome,
                     std::int64_t tokenEstimate) {
    PolishFallbackDiagnostic diagnostic = fallbackDiagnostic(input);
    diagnostic.tokenEstimate = tokenEstimate;
    diagnostic.failureClass = std::move(failureClass);
    diagnostic.fallbackReason = reason;
    diagnostic.availabilityOutcome = std::move(availability);
    diagnostic.requestOutcome = std::move(outcome);
    logPolishFallbackDiagnostic(diagnostic);
    return PolishStepResult{rawText, 0, false, std::move(reason), input.chunkedPolishMetrics};
  };
  // With the language model unavailable no request is sent, and the transcript's own token
  // estimate is logged.
  if (!llmAvailable()) return refused("llm unavailable", "global_unavailable", "unavailable", "unavailable", tokens);
  // The prompt estimate plus the raw text's estimate plus a fixed 512, e.g. 300 + 40 + 512 = 852
  // tokens.
  const std::int64_t needed = estimatedPolishPromptTokenCount(rawText, input.customWords, input.shortcuts,
                                                              input.styleCorrections) +
                              estimatedNonEmptyTokenCount(rawText) + 512;
  // A configured maximum below that keeps the raw text, logs the needed count as the token
  // estimate and marks availability as preserved.
  if (resolvedPolishMaxTokens(environment_) < needed) {
    return refused("prompt context budget exceeded", "request_budget", "preserved", "prompt_budget_exceeded", needed);
  }

  // Any exception from the request, cancellation included, is turned into a fallback result by
  // handlePolishStepError rather than passed to the caller.
  try {
    return runNativePolishStep(std::move(token), input);
  } catch (...) {
    return handlePolishStepError(std::current_exception(), input);
  }
}

DictationService::PolishStepResult DictationService::runNativePolishStep(std::stop_token token,
                                                                         const NativePolishStepInput& input) {
  // Taken on the same clock the race's timer runs on, so the elapsed time logged at a soft
  // deadline is measured like the deadline itself.
  const Clock::Instant startedAt = deadlineClock_.now();
  PolishTask task = makeNativePolishTask(input);
  std::optional<PolishTaskOutcome> outcome;
  {
    // The caller's cancellation reaches the task at its next check; the race then ends
    // with the task's cancellation error, or with the deadline.
    const std::stop_callback cancelTask(token, [&task] { task.requestStop(); });
    // The stop callback lives only in this block: once the race is decided, a later stop of the
    // caller no longer reaches the task through it.
    outcome = firstPolishResultOrSoftDeadline(task, input.context.boundedVisibleFallbackDeadlineMs, pool_,
                                              deadlineClock_);
  }
  // The deadline won: the still-running task is handed over to be stopped and watched, and the raw
  // text is returned.
  if (!outcome) return handleVisiblePolishDeadline(input, std::move(task), startedAt);
  // A task failure, its cancellation error included, is rethrown for runPolishStep to turn into a
  // fallback.
  if (outcome->error) std::rethrow_exception(outcome->error);
  // The task runs from its creation: a stop that came before the callback above was in
  // place reached it only once it had answered. A cancelled dictation never takes it.
  throwIfCancelled(token);
  return finishNativePolishResult(input, *outcome->response);
}

DictationService::PolishTask DictationService::makeNativePolishTask(const NativePolishStepInput& input) {
  // The variant is read from the user defaults against the service's own locale, or
  // currentLocaleId() when that is empty.
  const ChineseVariant variant = ChineseVariantResolution::resolvedFromUserDefaults(
      userDefaults_, localeId_.empty() ? ChineseVariantResolution::currentLocaleId() : localeId_);

  NativePolishRequest request;
  request.requestId = makeShortId();
  request.text = input.rawText;
  request.modeRawValue = std::string(toString(input.powerMode));
  request.chineseVariantRawValue = std::string(toString(variant));
  request.polishTimeoutMs = input.polishTimeoutMs;
  request.promptContext.customWords = input.customWords;
  // Only the incorrect and correct forms of each learned correction reach the prompt.
  for (const DictationLearnedCorrection& correction : input.styleCorrections) {
    request.promptContext.styleCorrections.push_back({correction.incorrectForm, correction.correctForm});
  }
  request.promptContext.shortcuts = input.shortcuts;

  // The queue checks for cancellation when the turn comes and again after the worker
  // answered, and gives the turn back on every path.
  return PolishTask(pool_, [this, request = std::move(request), priority = input.priority](std::stop_token stop) {
    // Runs with the pool task's own stop token, so requestStop on the PolishTask reaches both the
    // queue wait and the runtime call; the request was moved into the lambda, so the task owns it.
    return nativeQueue_.run(stop, priority,
                            [&](std::stop_token callToken) { return nativeRuntime_.polish(callToken, request); });
  });
}

DictationService::PolishStepResult DictationService::handleVisiblePolishDeadline(const NativePolishStepInput& input,
                                                                                 PolishTask polishTask,
                                                                                 Clock::Instant startedAt) {
  // The task is asked to stop but may still end with a response or an error;
  // observeLatePolishResult logs whichever comes.
  polishTask.requestStop();
  // Time from the task's creation to now, so a 2400 ms deadline logs about 2400.
  const std::int64_t elapsed = roundedMilliseconds(startedAt, deadlineClock_.now());
  const std::int64_t characters = characterCount(input.rawText);
  // Input and fallback lengths are equal because the fallback is the raw text itself.
  observeLatePolishResult(std::move(polishTask),
                          PolishLateResultDiagnostic{characters, characters, input.context.rawPunctuationCount,
                                                     input.context.rawTokenEstimate, input.polishTimeoutMs});
  PolishFallbackDiagnostic diagnostic = fallbackDiagnostic(input);
  diagnostic.elapsedMs = elapsed;
  diagnostic.failureClass = "timeout";
  diagnostic.fallbackReason = "llm soft deadline";
  diagnostic.availabilityOutcome = "preserved";
  diagnostic.timeoutPhase = "visible_deadline";
  diagnostic.requestOutcome = "soft_deadline";
  logPolishFallbackDiagnostic(diagnostic);
  return PolishStepResult{input.rawText, elapsed, false, "llm soft deadline", input.chunkedPolishMetrics};
}

DictationService::PolishStepResult DictationService::finishNativePolishResult(const NativePolishStepInput& input,
                                                                              const NativePolishResponse& output) {
  // Only the model time, a count and the fallback flag are logged, never the polished text.
  logger().debug(Logger::Component::service, "Native polish complete",
                 Json{{"llm_ms", output.llmMs},
                      {"char_count", characterCount(output.text)},
                      {"fallback", output.fallbackReason.has_value()}});
  // No fallback reason means the worker accepted the model's text, and the model time becomes the
  // step's time.
  if (!output.fallbackReason) {
    return PolishStepResult{output.text, output.llmMs, true, std::nullopt, input.chunkedPolishMetrics};
  }
  // The worker's validation refused the model's text: it is never used.
  PolishFallbackDiagnostic diagnostic = fallbackDiagnostic(input);
  diagnostic.elapsedMs = output.llmMs;
  diagnostic.failureClass = "validation";
  diagnostic.fallbackReason = *output.fallbackReason;
  diagnostic.availabilityOutcome = "preserved";
  diagnostic.requestOutcome = "validation_rejection";
  logPolishFallbackDiagnostic(diagnostic);
  // The raw text goes back with the worker's own reason and the time the model still took.
  return PolishStepResult{input.rawText, output.llmMs, false, *output.fallbackReason, input.chunkedPolishMetrics};
}

DictationService::PolishStepResult DictationService::handlePolishStepError(const std::exception_ptr& error,
                                                                           const NativePolishStepInput& input) {
  // A cancelled step returns the raw text with a fixed reason and logs no fallback diagnostic.
  if (isCancellation(error)) {
    return PolishStepResult{input.rawText, 0, false, "chunked polish cancelled", input.chunkedPolishMetrics};
  }
  // The quit shut the runtime down under the request: nothing failed, and the worker's
  // health says nothing about the models. Told that speech is gone, the lifecycle would
  // take the quit for a failed load that needs repair.
  const bool stoppedByQuit = isStoppedByQuit(error);
  if (stoppedByQuit) {
    logger().log(Logger::Level::info, Logger::Component::service,
                 "LLM polish stopped by quit, returning raw transcription", localizedDescription(error),
                 Json::object());
  } else {
    logger().log(Logger::Level::warn, Logger::Component::service, "LLM polish failed, returning raw transcription",
                 localizedDescription(error), Json::object());
  }
  // A time-out is one slow request; anything else may mean the worker changed.
  const bool timedOut = isPolishTimeout(error);
  // Only a failure that is neither a time-out nor a quit refreshes the cached runtime health.
  if (!timedOut && !stoppedByQuit) refreshCachedNativeRuntimeHealth("polish_failure");
  // The coordinator decides whether polish stays available after this error; when it does not, the
  // diagnostic also marks the connection as invalidated.
  const bool preserved = NativeRuntimeCoordinator::preservesPolishAvailability(error);
  PolishFallbackDiagnostic diagnostic = fallbackDiagnostic(input);
  diagnostic.failureClass = polishFailureClass(error);
  diagnostic.fallbackReason = polishFallbackReason(error);
  diagnostic.availabilityOutcome = preserved ? "preserved" : "unavailable";
  diagnostic.timeoutPhase = timedOut ? "worker_request" : "none";
  diagnostic.requestOutcome = timedOut ? "timeout" : "failure";
  diagnostic.connectionInvalidated = !preserved;
  logPolishFallbackDiagnostic(diagnostic);
  // The result carries the reason just logged, e.g. "llm worker unavailable" for a shutting-down
  // runtime.
  return PolishStepResult{input.rawText, 0, false, diagnostic.fallbackReason, input.chunkedPolishMetrics};
}

// ---- Diagnostics ----

DictationService::PolishFallbackDiagnostic DictationService::fallbackDiagnostic(
    const NativePolishStepInput& input) const {
  // Every fallback record starts from the raw input: since the fallback text is the input, both
  // lengths match, and the caller fills in outcome, classes and elapsed time.
  PolishFallbackDiagnostic diagnostic;
  diagnostic.inputCharCount = characterCount(input.rawText);
  diagnostic.fallbackCharCount = diagnostic.inputCharCount;
  diagnostic.fallbackPunctuationCount = input.context.rawPunctuationCount;
  diagnostic.tokenEstimate = input.context.rawTokenEstimate;
  diagnostic.polishTimeoutMs = input.context.diagnosticPolishTimeoutMs;
  diagnostic.timeoutPhase = "none";
  return diagnostic;
}

// Lengths, counts and elapsed time are bucketed, and one attempt with no retry is always reported,
// matching the single request a step sends.
void DictationService::logPolishFallbackDiagnostic(const PolishFallbackDiagnostic& d) {
  logger().info(Logger::Component::service, "LLM polish fallback selected",
                Json{{"failure_class", d.failureClass},
                     {"fallback_reason", d.fallbackReason},
                     {"input_length_bucket", countBucket(d.inputCharCount)},
                     {"fallback_length_bucket", countBucket(d.fallbackCharCount)},
                     {"fallback_punctuation_count_bucket", countBucket(d.fallbackPunctuationCount)},
                     {"token_estimate_bucket", countBucket(d.tokenEstimate)},
                     {"elapsed_bucket", elapsedBucket(d.elapsedMs)},
                     {"polish_timeout_ms", d.polishTimeoutMs},
                     {"timeout_phase", d.timeoutPhase},
                     {"request_outcome", d.requestOutcome},
                     {"connection_invalidated", d.connectionInvalidated},
                     {"attempt_count", 1},
                     {"retry_count", 0},
                     {"availability_outcome", d.availabilityOutcome},
                     {"max_tokens", resolvedPolishMaxTokens(environment_)}});
}

// A debug record with the exact character count beside the buckets; the text itself is never
// logged.
void DictationService::logPolishInputPrepared(const std::string& rawText, const PolishStepRuntimeContext& context) {
  const std::int64_t characters = characterCount(rawText);
  logger().debug(Logger::Component::service, "Polish input prepared",
                 Json{{"input_char_count", characters},
                      {"input_length_bucket", countBucket(characters)},
                      {"input_punctuation_count_bucket", countBucket(context.rawPunctuationCount)},
                      {"active_recording_ms", context.activeRecordingMs.value_or(0)},
                      {"estimated_transcript_tokens", context.rawTokenEstimate},
                      {"requested_polish_timeout_ms", context.requestedPolishTimeoutMs},
                      {"polish_timeout_ms", context.diagnosticPolishTimeoutMs},
                      {"visible_fallback_deadline_ms", context.boundedVisibleFallbackDeadlineMs}});
}

void DictationService::observeLatePolishResult(PolishTask polishTask, PolishLateResultDiagnostic diagnostic) {
  // Watches a task that lost the race on its own pool task, so the dictation does not wait; the
  // lambda holds a copy of the PolishTask and the diagnostic.
  Task<void> observer(pool_, [this, polishTask, diagnostic](std::stop_token stop) mutable {
    Json data{{"input_length_bucket", countBucket(diagnostic.inputCharCount)},
              {"fallback_length_bucket", countBucket(diagnostic.fallbackCharCount)},
              {"fallback_punctuation_count_bucket", countBucket(diagnostic.punctuationCount)},
              {"token_estimate_bucket", countBucket(diagnostic.tokenEstimate)},
              {"polish_timeout_ms", diagnostic.polishTimeoutMs},
              {"attempt_count", 1},
              {"retry_count", 0}};
    std::string message;
    try {
      // Waits with the observer's own stop token, so stopping the observer ends the wait.
      const NativePolishResponse response = polishTask.get(stop);
      const bool rejected = response.fallbackReason.has_value();
      message = "Late LLM polish result ignored";
      data["failure_class"] = rejected ? "late_validation_fallback" : "late_success";
      data["fallback_reason"] = rejected ? *response.fallbackReason : "late_result_ignored";
      // The elapsed bucket comes from the model time the worker reported.
      data["elapsed_bucket"] = elapsedBucket(response.llmMs);
      data["timeout_phase"] = "visible_deadline";
      data["request_outcome"] = rejected ? "late_validation_rejection" : "late_success_ignored";
      data["connection_invalidated"] = false;
      data["availability_outcome"] = "preserved";
    } catch (...) {
      // The service is going away: nobody is left to care about this request.
      if (stop.stop_requested()) return;
      const std::exception_ptr error = std::current_exception();
      const bool preserved = NativeRuntimeCoordinator::preservesPolishAvailability(error);
      message = "Late LLM polish failure observed";
      data["failure_class"] = polishFailureClass(error);
      data["fallback_reason"] = polishFallbackReason(error);
      // Without a response there is no measured time, so the bucket is taken from the polish
      // timeout.
      data["elapsed_bucket"] = elapsedBucket(diagnostic.polishTimeoutMs);
      // A worker time-out is told apart from any other late failure.
      data["timeout_phase"] = isPolishTimeout(error) ? "worker_request" : "late_result";
      data["request_outcome"] = "late_failure_observed";
      data["connection_invalidated"] = !preserved;
      data["availability_outcome"] = preserved ? "preserved" : "unavailable";
    }
    logger().info(Logger::Component::service, message, data);
  });
  // Under the lock, finished observers are dropped only when a new one arrives, so the list grows
  // with observers still running rather than with every missed deadline.
  std::lock_guard lock(lateObserversMutex_);
  std::erase_if(lateObservers_, [](const Task<void>& finished) { return finished.isDone(); });
  lateObservers_.push_back(std::move(observer));
}

}  // namespace murmurel
