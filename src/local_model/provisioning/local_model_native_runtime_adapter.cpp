/*
 * Turns a lifecycle activation request into a freshly started worker and proves what that worker
 * runs. A request without a verified set is refused at once. Otherwise the artifact paths are
 * resolved and a native configuration is built from the request's handshake, generation, paths and
 * verified identities, and a background shutdown is registered for cancellation. The coordinator
 * is then brought to a stopped state, the derived cache is cleared for a candidate, and the worker
 * is started. validateHealth decides between a ready and a degraded activation and turns any other
 * answer into a LocalModelOperationException. Coordinator errors pass through, except an unclean
 * shutdown and a start refused during the quit, which are translated.
 */
#include "local_model/provisioning/local_model_native_runtime_adapter.h"

#include <exception>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/background_executor.h"
#include "base/cancellation.h"
#include "base/type_name.h"
#include "diagnostics/logger.h"
#include "local_model/provisioning/local_model_derived_cache_invalidating.h"
#include "local_model/repository/local_model_artifact_repository_types.h"
#include "native_runtime/protocol/native_runtime_error.h"

namespace murmurel {
namespace {

using Reason = LocalModelFailureReason;

[[noreturn]] void failActivation(LocalModelOperationError error) { throw LocalModelOperationException(error); }

// Copies field by field, in aggregate order: device, inode, byte count, digest, change-time
// seconds and nanoseconds. The handshake comparison later covers all of them.
NativeModelArtifactIdentity nativeIdentity(const LocalModelArtifactFileIdentity& identity) {
  return {identity.device,         identity.inode, identity.byteCount, identity.sha256, identity.changeTimeSeconds,
          identity.changeTimeNanoseconds};
}

// Rethrows only to read the message: what() for a standard exception, otherwise the name of the
// thrown type. The result is the text of the log entry.
std::string activationErrorText(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& caught) {
    return caught.what();
  } catch (...) {
    return thrownTypeName(error);
  }
}

}  // namespace

LocalModelNativeRuntimeAdapter::LocalModelNativeRuntimeAdapter(NativeRuntimeCoordinating& runtime,
                                                               LocalModelArtifactPathResolving& pathResolver,
                                                               LocalModelDerivedCacheInvalidating& cacheInvalidator,
                                                               BackgroundExecutor& background, Logger& logger,
                                                               std::shared_ptr<void> borrowedHold)
    : runtime_(runtime),
      pathResolver_(pathResolver),
      cacheInvalidator_(cacheInvalidator),
      background_(background),
      logger_(logger),
      borrowedHold_(std::move(borrowedHold)) {}

std::optional<NativeModelArtifactIdentitySet> LocalModelNativeRuntimeAdapter::nativeIdentities(
    const LocalModelTrustEvidence& evidence) {
  if (!evidence.verifiedArtifactSet) return std::nullopt;
  const auto& artifacts = evidence.verifiedArtifactSet->artifacts;
  const auto speech = artifacts.find(LocalModelArtifactKind::speechRecognition);
  const auto vad = artifacts.find(LocalModelArtifactKind::voiceActivityDetection);
  const auto polish = artifacts.find(LocalModelArtifactKind::textPolish);
  // A set lacking any kind yields no identities at all, never a partial set; the worker is then
  // told no identities and must echo none.
  if (speech == artifacts.end() || vad == artifacts.end() || polish == artifacts.end()) return std::nullopt;
  return NativeModelArtifactIdentitySet{nativeIdentity(speech->second), nativeIdentity(vad->second),
                                        nativeIdentity(polish->second)};
}

LocalModelRuntimeActivation LocalModelNativeRuntimeAdapter::activate(std::stop_token token,
                                                                     const LocalModelRuntimeActivationRequest& request) {
  // Only a verified set can be activated. Checked before anything else, so evidence that
  // can never be accepted does not cost the running worker.
  if (!request.evidence.verifiedArtifactSet) failActivation(LocalModelOperationError::blocked(Reason::trustVerificationFailed));

  // The resolver runs before the coordinator is consulted, so its exceptions leave the worker
  // untouched.
  const LocalModelArtifactPaths paths = pathResolver_.paths(token, request.subject);

  NativeModelRuntimeConfiguration configuration;
  configuration.protocolVersion = request.requiredHandshake.protocolVersion;
  configuration.appBuild = request.requiredHandshake.appBuild;
  configuration.expectedWorkerBuild = request.requiredHandshake.workerBuild;
  configuration.catalogFingerprint = request.evidence.catalogFingerprint;
  configuration.lifecycleID = request.generation.lifecycleID;
  configuration.lifecycleEpoch = request.generation.epoch;
  configuration.speechModelPath = paths.speechRecognition.string();
  configuration.vadModelPath = paths.voiceActivityDetection.string();
  configuration.polishModelPath = paths.textPolish.string();
  // Both the worker's instructions and the expected handshake derive from this one configuration,
  // so validateHealth compares like with like.
  configuration.artifactIdentities = nativeIdentities(request.evidence);

  // A cancelled activation must not leave a worker starting up behind it: the handler
  // asks for a shutdown and returns at once (it runs on the cancellation queue, which
  // must never wait on the worker). What the shutdown answers is of no interest. Both
  // keep the hold on the coordinator and the executor: they may outlive this adapter.
  if (request.operation) {
    // Captures the coordinator, the executor and a copy of the hold, but not this adapter, so the
    // handler still works after the adapter is destroyed. The inner task copies the hold again and
    // keeps it until its shutdown returns.
    request.operation->registerCancellation([&runtime = runtime_, &background = background_, hold = borrowedHold_] {
      try {
        background.start([&runtime, hold] {
          try {
            // Called with an empty stop token so it cannot be cancelled; its errors are dropped.
            runtime.shutdown({});
          } catch (...) {
          }
        });
      } catch (...) {
        // No thread to be had: the lifecycle's next activation shuts the worker down anyway.
      }
    });
  }

  // Only a candidate set clears the cache; a selected set starts over its existing cache.
  const bool invalidatesDerivedCache = request.subject.kind() == LocalModelTrustSubject::Kind::candidate;
  NativeRuntimeHealth health;
  try {
    health = activateRuntime(token, configuration, invalidatesDerivedCache);
  } catch (const NativeRuntimeException& error) {
    // Covers an unclean stop reported by any coordinator call, including the stop inside restart.
    if (error.error() == NativeRuntimeError::uncleanShutdown) {
      failActivation(LocalModelOperationError::needsRelaunch(Reason::workerNotQuiescent));
    }
    // The quit has begun: the worker this activation would start is not wanted any
    // more, which makes the refusal a cancellation rather than a fault.
    if (error.error() == NativeRuntimeError::shuttingDown && runtime_.areStartsRefusedForGood()) throw CancellationError{};
    throw;
  }
  // Throws for an unacceptable health; otherwise the result tells whether polish runs.
  const bool polishAvailable = validateHealth(health, configuration);

  LocalModelRuntimeValidation validation{
      request.subject, *request.evidence.verifiedArtifactSet,
      LocalModelActivationProof{request.evidence.catalogFingerprint, request.generation, request.requiredHandshake},
      polishAvailable};
  return polishAvailable ? LocalModelRuntimeActivation::ready(std::move(validation))
                         : LocalModelRuntimeActivation::degraded(std::move(validation));
}

NativeRuntimeHealth LocalModelNativeRuntimeAdapter::activateRuntime(std::stop_token token,
                                                                    const NativeModelRuntimeConfiguration& configuration,
                                                                    bool invalidatesDerivedCache) {
  // idle goes straight to initialize and shutdown to restart, since no worker runs in either
  // state; every other state goes through a shutdown first.
  switch (runtime_.lastHealth().state) {
    case NativeRuntimeState::idle:
      if (invalidatesDerivedCache) invalidateDerivedCache(token);
      return runtime_.initialize(token, configuration);
    case NativeRuntimeState::shutdown:
      if (invalidatesDerivedCache) invalidateDerivedCache(token);
      return runtime_.restart(token, configuration);
    default:
      break;
  }
  // A worker may be running, whatever it runs: stop it and make sure it holds nothing.
  const NativeShutdownResponse stopped = runtime_.shutdown(token);
  // The stop must be clean, end in the shutdown state, and report neither the speech model nor
  // polish loaded; otherwise the activation fails before the cache is cleared or a restart is
  // made.
  if (!stopped.clean || stopped.health.state != NativeRuntimeState::shutdown || stopped.health.whisperLoaded ||
      stopped.health.polishAvailable) {
    failActivation(LocalModelOperationError::needsRelaunch(Reason::workerNotQuiescent));
  }
  // Cleared only after a verified stop, so no worker uses the cache while it is removed.
  if (invalidatesDerivedCache) invalidateDerivedCache(token);
  return runtime_.restart(token, configuration);
}

void LocalModelNativeRuntimeAdapter::invalidateDerivedCache(std::stop_token token) {
  try {
    cacheInvalidator_.invalidateForRepair(std::move(token));
  } catch (const CancellationError&) {
    throw;
  } catch (...) {
    logger_.log(Logger::Level::warn, Logger::Component::service, "local_model_derived_cache_invalidation_failed",
                activationErrorText(std::current_exception()),
                {{"component", "runtimeActivation"},
                 {"disposition", "continued_without_clearing"},
                 {"consequence", "stale_polish_cache_retained"}});
  }
}

bool LocalModelNativeRuntimeAdapter::validateHealth(const NativeRuntimeHealth& health,
                                                    const NativeModelRuntimeConfiguration& configuration) {
  // A missing handshake is reported as protocolMismatch, distinct from every other unacceptable
  // health.
  if (!health.handshake) failActivation(LocalModelOperationError::retryable(Reason::protocolMismatch));
  const bool matches = *health.handshake == NativeRuntimeHandshakePayload::expectedFor(configuration);
  // The speech model is required in both accepted cases: ready with polish returns true,
  // degradedPolish without polish returns false.
  if (matches && health.whisperLoaded) {
    if (health.state == NativeRuntimeState::ready && health.polishAvailable) return true;
    if (health.state == NativeRuntimeState::degradedPolish && !health.polishAvailable) return false;
  }
  // Reached by a mismatched handshake, a missing speech model, any other state, or flags that
  // disagree with the state.
  failActivation(LocalModelOperationError::retryable(Reason::runtimeLoadFailed));
}

}  // namespace murmurel
