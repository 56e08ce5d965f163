// The worker runtime's two recognition operations. An eager request is opportunistic:
// it takes the speech engine only when the scheduler grants it at once and reports most
// failures as a skip. A final request is the one the user waits for: it loads a cold
// engine, waits its turn and reports every failure as an error.

#include <exception>
#include <utility>

#include "native_runtime/protocol/native_runtime_error.h"
#include "worker/native_worker_support_logger.h"
#include "worker/worker_error_code.h"
#include "worker/worker_runtime.h"

namespace murmurel {
namespace {

// logFailed always uses the final name, since only a final request logs a failure.
constexpr std::string_view kEagerOperation = "transcribe_eager";
constexpr std::string_view kFinalOperation = "transcribe_final";

// What every entry of a recognition request carries.
NativeWorkerLogData requestData(std::string_view operation, const TranscriptionRequest& request) {
  // The kind comes from the request, not from the operation, so a final operation over an eager
  // request logs kind eager; any kind but final is logged as eager.
  return {{"operation", operation},
          {"kind", request.kind == NativeASRRequestKind::final ? "final" : "eager"},
          {"sample_count", static_cast<std::int64_t>(request.samples.size())}};
}

void addResponseFigures(NativeWorkerLogData& data, const NativeTranscriptionResponse& response) {
  data.insert_or_assign("accepted", response.accepted);
  data.insert_or_assign("asr_wait_ms", response.asr.waitMs);
  data.insert_or_assign("asr_budget_ms", response.asr.budgetMs);
  data.insert_or_assign("asr_budget_exceeded", response.asr.budgetExceeded);
}

void logSucceeded(NativeWorkerSupportLogger& logger, std::string_view operation,
                  const TranscriptionRequest& request, const NativeTranscriptionResponse& response) {
  NativeWorkerLogData data = requestData(operation, request);
  addResponseFigures(data, response);
  logger.info("native_worker_asr_succeeded", data);
}

void logSkipped(NativeWorkerSupportLogger& logger, std::string_view operation,
                const TranscriptionRequest& request, const NativeTranscriptionResponse& response) {
  NativeWorkerLogData data = requestData(operation, request);
  addResponseFigures(data, response);
  data.insert_or_assign("skipped_reason", response.skippedReason.value_or("unknown"));
  logger.info("native_worker_asr_skipped", data);
}

void logFailed(NativeWorkerSupportLogger& logger, const TranscriptionRequest& request,
               const std::exception_ptr& error, const std::optional<ASRSchedulerToken>& grant) {
  NativeWorkerLogData data = requestData(kFinalOperation, request);
  // A failed load passes no grant, so its entry carries no wait or budget fields at all.
  if (grant) {
    data.insert_or_assign("asr_wait_ms", grant->waitMs);
    data.insert_or_assign("asr_budget_ms", grant->budgetMs);
    data.insert_or_assign("asr_budget_exceeded", grant->budgetExceeded);
  }
  data.insert_or_assign("error_code", workerErrorCode(error));
  logger.error("native_worker_asr_failed", data);
}

}  // namespace

// Without a grant the wait is 0 and the budget is the scheduler's final budget, so a refusal
// reports the same budget a grant in the same dictation would: 1000 ms when the final budget is
// 1000.
NativeTranscriptionResponse WorkerRuntime::skippedASR(std::string reason,
                                                      const std::optional<ASRSchedulerToken>& grant) const {
  NativeTranscriptionResponse response;
  response.accepted = false;
  response.skippedReason = std::move(reason);
  response.language = "unknown";
  response.noSpeechProb = 1.0f;
  response.asr.whisperMs = 0;
  response.asr.waitMs = grant ? grant->waitMs : 0;
  response.asr.budgetMs = grant ? grant->budgetMs : asrScheduler_->finalBudgetMs();
  response.asr.budgetExceeded = grant ? grant->budgetExceeded : false;
  return response;
}

NativeTranscriptionResponse WorkerRuntime::tryTranscribeEager(std::stop_token stop,
                                                              const TranscriptionRequest& request) {
  // Logged before admission, so a request refused during shutdown still leaves a started entry.
  logger_->info("native_worker_asr_started", requestData(kEagerOperation, request));

  Uuid id;
  std::shared_ptr<WorkerWhisperTranscribing> whisper;
  {
    // The shared_ptr copy is taken under the same lock as admission and keeps this engine alive
    // for the whole call, even if whisperRuntime_ is replaced meanwhile.
    std::lock_guard lock(mutex_);
    const auto admitted = beginNativeOperationLocked();
    if (!admitted) throwNativeRuntimeError(NativeRuntimeError::shuttingDown);
    id = *admitted;
    whisper = whisperRuntime_;
  }
  // Built right after admission, so every return and throw below leaves through it; the tests
  // expect the active operation count back at zero after each outcome.
  OperationScope operation(*this, id);

  // An eager snapshot is not worth a load: the final request will do it.
  if (!whisper || !whisper->isLoaded()) throwNativeRuntimeError(NativeRuntimeError::whisperUnavailable);

  // tryBeginEager never waits: nullopt means the engine is taken, and the request is answered at
  // once as a skip with wait 0.
  const std::optional<ASRSchedulerToken> grant = asrScheduler_->tryBeginEager();
  if (!grant) {
    NativeTranscriptionResponse skipped = skippedASR("whisper busy", std::nullopt);
    logSkipped(*logger_, kEagerOperation, request, skipped);
    return skipped;
  }

  // The failure is held rather than let escape, so end runs on both paths before any rethrow;
  // otherwise a throwing engine would leave the scheduler busy.
  std::exception_ptr failure;
  NativeTranscriptionResponse response;
  try {
    response = whisper->transcribe(stop, request, *grant);
  } catch (...) {
    failure = std::current_exception();
  }
  asrScheduler_->end(*grant);

  if (!failure) {
    logSucceeded(*logger_, kEagerOperation, request, response);
    return response;
  }
  // Structural failures such as requestTimedOut, whisperUnavailable or invalidPayload reach the
  // caller unchanged and log no skip; any other failure becomes a skip named by its error code,
  // for example runtime_error.
  if (NativeSpeechFailureClassifier::isStructural(failure)) std::rethrow_exception(failure);
  // A failure of this snapshot alone: the final request will try again, so the
  // application hears of it as a skip carrying the grant's figures.
  NativeTranscriptionResponse skipped = skippedASR(workerErrorCode(failure), grant);
  logSkipped(*logger_, kEagerOperation, request, skipped);
  return skipped;
}

NativeTranscriptionResponse WorkerRuntime::transcribeFinal(std::stop_token stop,
                                                           const TranscriptionRequest& request) {
  logger_->info("native_worker_asr_started", requestData(kFinalOperation, request));

  Uuid id;
  {
    std::lock_guard lock(mutex_);
    const auto admitted = beginNativeOperationLocked();
    if (!admitted) throwNativeRuntimeError(NativeRuntimeError::shuttingDown);
    id = *admitted;
  }
  OperationScope operation(*this, id);

  try {
    // Unlike the eager path, a cold engine is loaded here; a load failure is logged without grant
    // figures and rethrown as it was.
    ensureWhisperLoaded(stop, kFinalOperation);
  } catch (...) {
    logFailed(*logger_, request, std::current_exception(), std::nullopt);
    throw;
  }

  std::shared_ptr<WorkerWhisperTranscribing> whisper;
  {
    std::lock_guard lock(mutex_);
    // Read only after the load, so it is the engine that ensureWhisperLoaded left in place.
    whisper = whisperRuntime_;
  }
  if (!whisper || !whisper->isLoaded()) throwNativeRuntimeError(NativeRuntimeError::whisperUnavailable);

  // beginFinal blocks until the engine is free, and the token records the wait against the budget;
  // a wait over budget is only reported, and the request still runs.
  const ASRSchedulerToken grant = asrScheduler_->beginFinal(stop);

  std::exception_ptr failure;
  NativeTranscriptionResponse response;
  try {
    response = whisper->transcribe(stop, request, grant);
  } catch (...) {
    failure = std::current_exception();
  }
  asrScheduler_->end(grant);

  // Never turned into a skip: the failure is logged with the grant's figures and rethrown
  // unchanged, after end has released the engine.
  if (failure) {
    logFailed(*logger_, request, failure, grant);
    std::rethrow_exception(failure);
  }
  logSucceeded(*logger_, kFinalOperation, request, response);
  return response;
}

}  // namespace murmurel
