// The polish step: one request to the worker's language model, with the raw
// transcript as the answer whenever polish is not available, fails or is refused by
// the worker's own validation. A polish problem never fails the dictation.

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/unicode.h"
#include "base/uuid.h"
#include "diagnostics/logger.h"
#include "dictation/dictation_service.h"
#include "native_runtime/native_runtime_error.h"

namespace murmurel {
namespace {

// The time-out the worker gets for one polish request: the shortest soft deadline a
// dictation's polish is given.
constexpr std::int64_t kPolishTimeoutMs = 3000;

std::optional<NativeRuntimeError> errorCodeOf(const std::exception_ptr& error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const NativeRuntimeException& runtime) {
    return runtime.error();
  } catch (const NativeFailure& failure) {
    return failure.code();
  } catch (...) {
    return std::nullopt;
  }
}

bool isCancellation(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const CancellationError&) {
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

bool DictationService::isPolishTimeout(const std::exception_ptr& error) {
  return errorCodeOf(error) == NativeRuntimeError::requestTimedOut;
}

std::string DictationService::polishFallbackReason(const std::exception_ptr& error) {
  const std::optional<NativeRuntimeError> code = errorCodeOf(error);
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

DictationService::PolishStepResult DictationService::runPolishStep(std::stop_token token, const std::string& rawText,
                                                                   PowerMode powerMode,
                                                                   const DictationProcessingConfig& config,
                                                                   ChunkedPolishMetrics chunkedPolishMetrics) {
  auto fallback = [&](std::string reason, std::int64_t llmMs = 0) {
    return PolishStepResult{rawText, llmMs, false, std::move(reason), chunkedPolishMetrics};
  };
  if (!llmAvailable()) return fallback("llm unavailable");

  NativePolishRequest request;
  request.requestId = makeShortId();
  request.text = rawText;
  request.modeRawValue = std::string(toString(powerMode));
  request.polishTimeoutMs = kPolishTimeoutMs;
  request.promptContext.customWords = config.allCustomWords;
  for (const DictationLearnedCorrection& correction : config.styleCorrections) {
    request.promptContext.styleCorrections.push_back({correction.incorrectForm, correction.correctForm});
  }
  request.promptContext.shortcuts = config.shortcuts;

  NativePolishResponse response;
  try {
    response = nativeQueue_.run(token, NativeRuntimeSerialQueue::Priority::userInitiated,
                                [&] { return nativeRuntime_.polish(token, request); });
  } catch (...) {
    const std::exception_ptr error = std::current_exception();
    if (isCancellation(error)) return fallback("chunked polish cancelled");
    logger().log(Logger::Level::warn, Logger::Component::service, "LLM polish failed, returning raw transcription",
                 localizedDescription(error), nlohmann::json::object());
    if (!isPolishTimeout(error)) refreshCachedNativeRuntimeHealth("polish_failure");
    return fallback(polishFallbackReason(error));
  }

  logger().debug(Logger::Component::service, "Native polish complete",
                 nlohmann::json{{"llm_ms", response.llmMs},
                                {"char_count", static_cast<std::int64_t>(graphemeCount(response.text))},
                                {"fallback", response.fallbackReason.has_value()}});
  // The worker reports when its own validation refused the model's output.
  if (response.fallbackReason) return fallback(*response.fallbackReason, response.llmMs);
  return PolishStepResult{response.text, response.llmMs, true, std::nullopt, chunkedPolishMetrics};
}

}  // namespace murmurel
