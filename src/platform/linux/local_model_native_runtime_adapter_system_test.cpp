// The runtime adapter over the real coordinator, worker client and Linux connection,
// and the worker process with its deterministic engines, which opens the model files
// named in the configuration and proves it with its handshake.

#include <sys/types.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/task_pool.h"
#include "base/background_executor.h"
#include "base/file_system.h"
#include "base/paths.h"
#include "local_model/provisioning/local_model_cache_invalidator.h"
#include "local_model/provisioning/local_model_native_runtime_adapter.h"
#include "local_model/provisioning/test_support/runtime_adapter_fakes.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"
#include "platform/linux/test_support/deterministic_worker_runtime.h"
#include "platform/linux/test_support/process_inspection.h"
#include "testing/test_files.h"
#include "testing/wait_until.h"
#include "worker/worker_configuration_acceptance.h"
#include "worker/worker_test_support.h"

namespace murmurel {
namespace {

using Kind = LocalModelArtifactKind;

LocalModelArtifactFileIdentity localIdentity(const NativeModelArtifactIdentity& identity) {
  return {identity.device,         identity.inode, identity.byteCount, identity.sha256, identity.changeTimeSeconds,
          identity.changeTimeNanoseconds};
}

std::vector<pid_t> workers() {
  auto children = testing::childProcesses();
  std::sort(children.begin(), children.end());
  return children;
}

class LocalModelNativeRuntimeAdapterSystemTest : public ::testing::Test {
 protected:
  LocalModelNativeRuntimeAdapterSystemTest() {
    paths_.answer = {files_.speech, files_.vad, files_.polish};
    runtime_ = std::make_unique<testing::DeterministicWorkerRuntime>(log_.logger(), files_.configuration);
  }
  ~LocalModelNativeRuntimeAdapterSystemTest() override {
    background_.waitUntilIdle();
    runtime_.reset();
  }

  // The request for the set the worker was started with: same files, catalog, lifecycle
  // and builds, so the configuration is equal to the one it runs.
  LocalModelRuntimeActivationRequest sameSetRequest(LocalModelTrustSubject subject) const {
    const NativeModelRuntimeConfiguration& running = files_.configuration;
    const auto location = LocalModelArtifactSetLocation::managed(Uuid::random());
    LocalModelTrustEvidence evidence;
    evidence.catalogFingerprint = running.catalogFingerprint;
    evidence.artifactSetLocation = location;
    evidence.verifiedArtifactSet = LocalModelVerifiedArtifactSet{
        location,
        {{Kind::speechRecognition, localIdentity(running.artifactIdentities->speechRecognition)},
         {Kind::voiceActivityDetection, localIdentity(running.artifactIdentities->voiceActivityDetection)},
         {Kind::textPolish, localIdentity(running.artifactIdentities->textPolish)}}};
    for (const Kind kind : {Kind::speechRecognition, Kind::voiceActivityDetection, Kind::textPolish}) {
      evidence.artifacts[kind] = LocalModelArtifactEvidence::verified;
    }
    const LocalModelLifecycleGeneration generation{running.lifecycleID, running.lifecycleEpoch};
    auto fence = LocalModelGenerationFence::make(generation);
    return {std::move(subject),
            std::move(evidence),
            generation,
            fence,
            LocalModelOperationHandle::make(TaskPool::shared(), fence),
            {running.protocolVersion, running.appBuild, running.expectedWorkerBuild}};
  }

  static LocalModelTrustSubject candidate() {
    return LocalModelTrustSubject::candidate({{Uuid::random(), 3},
                                              "fingerprint",
                                              LocalModelArtifactSetLocation::managed(Uuid::random()),
                                              Uuid::random()});
  }

  testing::LogCapture log_;
  worker_testing::ModelFiles files_;  // after the log: the worker runs in this home
  testing::CallJournal journal_;
  testing::ScriptedPathResolver paths_{journal_};
  LocalModelCacheInvalidator cache_{FileSystem::standard(), AppPaths::fromEnvironment().cacheFolder, {}};
  BackgroundExecutor background_{TaskPool::shared(), "test-shutdown"};
  std::unique_ptr<testing::DeterministicWorkerRuntime> runtime_;
};

// The worker already runs exactly this configuration; the activation still stops it,
// clears the polish cache while nothing runs, and starts a new worker process.
TEST_F(LocalModelNativeRuntimeAdapterSystemTest, ARunningWorkerIsReplacedNeverReused) {
  const auto cacheFolder = AppPaths::fromEnvironment().cacheFolder / "LiteRTLM";
  testing::writeFile(cacheFolder / "compiled.bin", "derived from the old model");
  const auto before = workers();
  ASSERT_EQ(before.size(), 1u);
  ASSERT_EQ(runtime_->coordinator().lastHealth().state, NativeRuntimeState::ready);

  LocalModelNativeRuntimeAdapter adapter(runtime_->coordinator(), paths_, cache_, background_, log_.logger());
  const auto request = sameSetRequest(candidate());
  const LocalModelRuntimeActivation activation = adapter.activate({}, request);

  EXPECT_EQ(activation.kind, LocalModelRuntimeActivation::Kind::ready);
  EXPECT_EQ(activation.validation.verifiedArtifactSet, *request.evidence.verifiedArtifactSet);
  EXPECT_EQ(activation.validation.proof.runtimeHandshake, request.requiredHandshake);
  EXPECT_FALSE(std::filesystem::exists(cacheFolder));
  ASSERT_TRUE(testing::waitUntil([&] { return workers().size() == 1 && workers() != before; }))
      << "the first worker is still there";
  const auto health = runtime_->coordinator().lastHealth();
  ASSERT_TRUE(health.handshake);
  EXPECT_EQ(health.handshake->artifactIdentities, files_.configuration.artifactIdentities);
  EXPECT_EQ(log_.count("local_model_derived_cache_invalidation_failed"), 0u);
}

// A worker of another build than the one required refuses the configuration and
// answers a failed health that proves nothing (no handshake); the adapter does not take
// it for an activation.
TEST_F(LocalModelNativeRuntimeAdapterSystemTest, AWorkerThatCannotProveTheRequiredHandshakeIsRefused) {
  LocalModelNativeRuntimeAdapter adapter(runtime_->coordinator(), paths_, cache_, background_, log_.logger());
  auto request = sameSetRequest(LocalModelTrustSubject::selected());
  request.requiredHandshake.workerBuild = "another build";
  std::string refusal = "accepted";
  try {
    adapter.activate({}, request);
  } catch (const LocalModelOperationException& error) {
    refusal = toString(error.error());
  }
  EXPECT_EQ(refusal, toString(LocalModelOperationError::retryable(LocalModelFailureReason::protocolMismatch)));
  EXPECT_EQ(runtime_->coordinator().lastHealth().handshake, std::nullopt);

  // With the handshake it can prove, the same worker set is accepted.
  EXPECT_EQ(adapter.activate({}, sameSetRequest(LocalModelTrustSubject::selected())).kind,
            LocalModelRuntimeActivation::Kind::ready);
}

}  // namespace
}  // namespace murmurel
