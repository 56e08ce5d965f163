/*
 * Adapts the rule-based PolishTextEngine to the worker's WorkerPolishProcessing interface. A
 * request is copied into a PolishTextInput and the engine's result into a NativePolishResponse.
 * The engine's exceptions are turned into the NativeRuntimeError codes the runtime reads. The free
 * functions build one engine per configuration, log the polish model path once, and wrap that in
 * the builder the engine factory calls.
 */
#include "worker/engines/polish_text_worker_engine.h"

#include "base/cancellation.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "worker/native_worker_support_logger.h"

namespace murmurel {

namespace {

// Copies the text, mode, variant and custom words as they are. Corrections and shortcuts are
// rebuilt as pairs in the engine's own types, keeping their order.
PolishTextInput toInput(const NativePolishRequest& request) {
  PolishTextInput input;
  input.text = request.text;
  input.modeRawValue = request.modeRawValue;
  input.chineseVariantRawValue = request.chineseVariantRawValue;
  input.customWords = request.promptContext.customWords;
  input.styleCorrections.reserve(request.promptContext.styleCorrections.size());
  for (const auto& correction : request.promptContext.styleCorrections) {
    input.styleCorrections.push_back({correction.incorrectForm, correction.correctForm});
  }
  input.shortcuts.reserve(request.promptContext.shortcuts.size());
  for (const auto& shortcut : request.promptContext.shortcuts) {
    input.shortcuts.push_back({shortcut.trigger, shortcut.expansion});
  }
  return input;
}

}  // namespace

PolishTextWorkerEngine::PolishTextWorkerEngine(const Clock& clock, PolishTextEngine::Hooks hooks)
    : engine_(clock, std::move(hooks)) {}

bool PolishTextWorkerEngine::isLoaded() const { return engine_.isLoaded(); }

void PolishTextWorkerEngine::load(std::stop_token stop) {
  try {
    engine_.load(stop);
  } catch (const CancellationError&) {
    // Ended early on request; isLoaded() tells the runtime.
  }
}

NativePolishResponse PolishTextWorkerEngine::polish(std::stop_token stop, const NativePolishRequest& request) {
  try {
    PolishTextResult result = engine_.polish(stop, request.requestId, toInput(request));
    NativePolishResponse response;
    response.text = std::move(result.text);
    // The field named for a language model's time gets the rule engine's elapsed time.
    response.llmMs = result.elapsedMs;
    response.fallbackReason = std::move(result.fallbackReason);
    return response;
  } catch (const CancellationError&) {
    // A stop of the caller's own token passes through unchanged. Any other CancellationError is
    // taken to come from cancel(requestId).
    if (stop.stop_requested()) throw;
    throw NativeRuntimeException(NativeRuntimeError::requestTimedOut);
  } catch (const PolishTextEngineException& error) {
    // notLoaded becomes polishUnavailable; every other engine error is rethrown as it is.
    if (error.error() == PolishTextEngineError::notLoaded) {
      throw NativeRuntimeException(NativeRuntimeError::polishUnavailable);
    }
    throw;
  }
}

void PolishTextWorkerEngine::cancel(std::string_view requestId) noexcept { engine_.cancel(requestId); }

void PolishTextWorkerEngine::unload() noexcept { engine_.unload(); }

std::shared_ptr<WorkerPolishProcessing> makePolishTextWorkerEngine(const WorkerEngineConfiguration& configuration,
                                                                   NativeWorkerSupportLogger& logger,
                                                                   const Clock& clock) {
  logger.info("native_worker_polish_engine_stand_in",
              {{"operation", "initialize"}, {"polish_model_path", configuration.models.polishModelPath}});
  // Built without hooks and not loaded; load() is called later.
  return std::make_shared<PolishTextWorkerEngine>(clock);
}

StandardWorkerEngineFactory::PolishEngineBuilder polishTextEngineBuilder(
    std::shared_ptr<NativeWorkerSupportLogger> logger, const Clock& clock) {
  // Each call builds a new engine. The lambda keeps a share of the logger alive but holds only a
  // reference to clock.
  return [logger = std::move(logger), &clock](const WorkerEngineConfiguration& configuration) {
    return makePolishTextWorkerEngine(configuration, *logger, clock);
  };
}

}  // namespace murmurel
