#pragma once

#include <memory>
#include <optional>
#include <stop_token>

#include "local_model/vocabulary/local_model_lifecycle_requests.h"
#include "native_runtime/native_runtime_coordinating.h"
#include "native_runtime/protocol/native_model_runtime_configuration.h"
#include "native_runtime/protocol/native_runtime_health.h"

namespace murmurel {

class BackgroundExecutor;
class LocalModelArtifactPathResolving;
class LocalModelDerivedCacheInvalidating;
class Logger;

// Makes the worker run exactly the verified model set of one activation request and
// proves that it does. The worker is always started afresh: a running worker is shut
// down first (and must report a clean stop with no model loaded), even when it already
// runs an equal configuration, so what answers afterwards has opened the files of this
// request. The answer is accepted only when the worker's handshake echoes the expected
// one in every field, the file identities included.
//
// For a candidate set the polish engine's derived cache is cleared first, while no
// worker runs; a failure to clear it is logged and the activation goes on.
//
// Cancelling the request's operation starts a shutdown of the worker in the background
// and does not wait for it. The handler stays with the operation handle, so the
// coordinator and the background executor must outlive every handle passed in, and the
// shutdown it starts: the handler and that shutdown keep `borrowedHold` until they are
// over, so that an owner who learns through the hold when its last user is gone may
// then destroy the coordinator and the executor.
//
// Errors: the path resolver's unchanged; a worker that does not stop cleanly
// needsRelaunch(workerNotQuiescent); a health without handshake retryable(protocolMismatch);
// any other unacceptable health retryable(runtimeLoadFailed); evidence without a verified
// set blocked(trustVerificationFailed), before the worker is touched; CancellationError
// when the application's quit has begun and the coordinator refuses to start the runtime
// (shuttingDown): the quit cancelled the activation, nothing failed;
// the coordinator's other errors (and CancellationError) unchanged.
class LocalModelNativeRuntimeAdapter final : public LocalModelRuntimeActivating {
 public:
  LocalModelNativeRuntimeAdapter(NativeRuntimeCoordinating& runtime, LocalModelArtifactPathResolving& pathResolver,
                                 LocalModelDerivedCacheInvalidating& cacheInvalidator, BackgroundExecutor& background,
                                 Logger& logger, std::shared_ptr<void> borrowedHold = nullptr);

  LocalModelRuntimeActivation activate(std::stop_token token, const LocalModelRuntimeActivationRequest& request) override;

  // The identities the worker is told to open: one per kind of the evidence's verified
  // set, or none at all when the set is absent or lacks a kind.
  static std::optional<NativeModelArtifactIdentitySet> nativeIdentities(const LocalModelTrustEvidence& evidence);

 private:
  NativeRuntimeHealth activateRuntime(std::stop_token token, const NativeModelRuntimeConfiguration& configuration,
                                      bool invalidatesDerivedCache);
  void invalidateDerivedCache(std::stop_token token);
  // True for a worker that runs all three models, false for one without polish.
  static bool validateHealth(const NativeRuntimeHealth& health, const NativeModelRuntimeConfiguration& configuration);

  NativeRuntimeCoordinating& runtime_;
  LocalModelArtifactPathResolving& pathResolver_;
  LocalModelDerivedCacheInvalidating& cacheInvalidator_;
  BackgroundExecutor& background_;
  Logger& logger_;
  const std::shared_ptr<void> borrowedHold_;
};

}  // namespace murmurel
