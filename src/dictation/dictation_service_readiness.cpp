// The service's side of the local-model lifecycle: it learns readiness only from the
// lifecycle's snapshots, and tells the lifecycle what it saw of the worker.

#include <nlohmann/json.hpp>

#include "base/cancellation.h"
#include "base/main_executor.h"
#include "diagnostics/logger.h"
#include "dictation/dictation_service.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "native_runtime/protocol/native_runtime_error.h"

namespace murmurel {

void DictationService::initialize(std::stop_token token) {
  LocalModelLifecycleSnapshot snapshot;
  try {
    snapshot = modelLifecycle_.start(std::move(token));
  } catch (const CancellationError&) {
    return;
  }
  applyLifecycleSnapshot(snapshot, "startup_validation");
}

void DictationService::applyLifecycleSnapshot(const LocalModelLifecycleSnapshot& snapshot, std::string_view operation) {
  {
    std::lock_guard lock(mutex_);
    isReady_ = snapshot.capabilities.canDictate;
    whisperLoaded_ = snapshot.capabilities.canDictate;
    llmAvailable_ = snapshot.capabilities.canPolish;
    // Posted under the lock, so that publications reach the application state in the
    // order the flags changed. Posting only queues the work.
    if (publishLifecycleSnapshot_) {
      mainExecutor_.post([publish = publishLifecycleSnapshot_, snapshot] { publish(snapshot); });
    }
  }
  logger().info(Logger::Component::service, "local_model_lifecycle_updated",
                nlohmann::json{{"operation", operation},
                               {"state", toString(snapshot.state)},
                               {"can_dictate", snapshot.capabilities.canDictate},
                               {"can_polish", snapshot.capabilities.canPolish},
                               {"raw_fallback", snapshot.capabilities.canFallbackToRawText}});
}

void DictationService::refreshCachedNativeRuntimeHealth(std::string_view operation) {
  const NativeRuntimeHealth health = nativeRuntime_.lastHealth();
  LocalModelObservedRuntimeHealth observed = LocalModelObservedRuntimeHealth::polishUnavailable;
  if (!health.whisperLoaded) {
    observed = LocalModelObservedRuntimeHealth::speechUnavailable;
  } else if (health.polishAvailable) {
    observed = LocalModelObservedRuntimeHealth::healthy;
  }
  applyLifecycleSnapshot(modelLifecycle_.reportRuntimeHealth({}, observed), operation);
}

bool DictationService::isStoppedByQuit(const std::exception_ptr& error) const {
  return nativeRuntimeErrorOf(error) == NativeRuntimeError::shuttingDown && nativeRuntime_.areStartsRefusedForGood();
}

void DictationService::reportStructuralSpeechFailureIfNeeded(const std::exception_ptr& error,
                                                             std::string_view operation) {
  if (!NativeSpeechFailureClassifier::isStructural(error)) return;
  // The quit took the worker down under the request: the models are as they were, and a
  // report that speech is gone would make the quit a failed load that needs repair.
  if (isStoppedByQuit(error)) {
    logger().info(Logger::Component::service, "dictation_speech_runtime_stopped_by_quit",
                  nlohmann::json{{"error_code", NativeRuntimeCoordinator::errorCode(error)}});
    return;
  }
  applyLifecycleSnapshot(modelLifecycle_.reportRuntimeHealth({}, LocalModelObservedRuntimeHealth::speechUnavailable),
                         operation);
  logger().log(Logger::Level::error, Logger::Component::service, "dictation_speech_runtime_unavailable",
               nlohmann::json{{"error_code", NativeRuntimeCoordinator::errorCode(error)}});
}

bool DictationService::isReady() const {
  std::lock_guard lock(mutex_);
  return isReady_;
}

bool DictationService::whisperLoaded() const {
  std::lock_guard lock(mutex_);
  return whisperLoaded_;
}

bool DictationService::llmAvailable() const {
  std::lock_guard lock(mutex_);
  return llmAvailable_;
}

}  // namespace murmurel
