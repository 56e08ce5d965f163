// The lifecycle engine in front of the real worker process with its deterministic
// engines: a repair waits for the dictation admitted before it, and restarts the worker
// only once that dictation has released its lease.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/task.h"
#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/test_support/local_model_lifecycle_test_support.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "native_runtime/protocol/transcription_request.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"
#include "platform/linux/test_support/deterministic_worker_runtime.h"
#include "platform/linux/test_support/process_inspection.h"
#include "worker/worker_test_support.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;
using LifecycleState = LocalModelLifecycleState;

// Activates a model set by restarting the worker through the coordinator with the model
// files laid out for the test, and answers with what the worker reported.
class WorkerRestartingActivator final : public LocalModelRuntimeActivating {
 public:
  // The configuration is copied once here and reused for every restart.
  WorkerRestartingActivator(NativeRuntimeCoordinator& coordinator, NativeModelRuntimeConfiguration configuration)
      : coordinator_(coordinator), configuration_(std::move(configuration)) {}

  // Every activation restarts the worker with the same configuration, whatever the request names.
  // The count rises even when the restart reports that whisper did not load; that case becomes a
  // retryable runtimeLoadFailed error. Otherwise polish availability decides between ready and
  // degraded.
  LocalModelRuntimeActivation activate(std::stop_token token,
                                       const LocalModelRuntimeActivationRequest& request) override {
    const NativeRuntimeHealth health = coordinator_.restart(token, configuration_);
    {
      std::lock_guard lock(mutex_);
      ++restarts_;
    }
    if (!health.whisperLoaded) {
      throw LocalModelOperationException(LocalModelOperationError::retryable(LocalModelFailureReason::runtimeLoadFailed));
    }
    return health.polishAvailable ? LocalModelRuntimeActivation::ready(lifecycleValidationFor(request, true))
                                  : LocalModelRuntimeActivation::degraded(lifecycleValidationFor(request, false));
  }

  // Locked because activations may run on pool threads while the test thread reads the count.
  int restarts() const {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

 private:
  NativeRuntimeCoordinator& coordinator_;
  const NativeModelRuntimeConfiguration configuration_;
  mutable std::mutex mutex_;
  int restarts_ = 0;
};

// Gives complete evidence with the given location set in both places: the top-level location and
// the verified set's own location.
LocalModelTrustEvidence verifiedSetAt(const LocalModelArtifactSetLocation& location) {
  LocalModelTrustEvidence evidence = lifecycleCompleteEvidence();
  evidence.artifactSetLocation = location;
  evidence.verifiedArtifactSet->location = location;
  return evidence;
}

class LocalModelLifecycleWorkerSystemTest : public ::testing::Test {
 protected:
  // Inspections and commits share selected_ under mutex_. A commit records the candidate's
  // location as the selected set, and any later inspection without a candidate reports that set.
  LocalModelLifecycleWorkerSystemTest() {
    // A staged candidate inspects as complete where it lies; a commit selects it.
    inspector_->calls.setFallback([this](std::stop_token, const LocalModelTrustInspectionRequest& request) {
      if (const auto& candidate = request.subject.preparedCandidate()) return verifiedSetAt(candidate->managedLocation);
      std::lock_guard lock(mutex_);
      return selected_;
    });
    candidates_->commitCalls.setFallback([this](std::stop_token, const LocalModelCandidateCommitRequest& request) {
      std::lock_guard lock(mutex_);
      selected_ = verifiedSetAt(request.runtimeValidation.candidate().managedLocation);
      return true;
    });
  }

  // The engine is reset before the worker, so nothing drives the worker while it shuts down. After
  // that, no child process may remain.
  ~LocalModelLifecycleWorkerSystemTest() override {
    engine_.reset();
    worker_.reset();
    EXPECT_THAT(testing::childProcesses(), ::testing::IsEmpty()) << "a worker or zombie was left behind";
  }

  // Sends one second of a constant 0.5 signal at 16 kHz as a final request. It goes to the
  // coordinator directly and bypasses the engine's leases.
  NativeTranscriptionResponse dictate() {
    const std::vector<float> samples(16000, 0.5f);
    TranscriptionRequest request;
    request.requestId = "final-1";
    request.sessionId = "sess0001";
    request.kind = NativeASRRequestKind::final;
    request.samples = samples;
    request.sampleRate = 16000;
    return worker_->coordinator().transcribeFinal({}, request);
  }

  testing::LogCapture log_;
  worker_testing::ModelFiles files_;  // after the log: the worker runs in this home
  // Built from files_.configuration, so it must be declared after files_.
  std::unique_ptr<testing::DeterministicWorkerRuntime> worker_ =
      std::make_unique<testing::DeterministicWorkerRuntime>(log_.logger(), files_.configuration);
  std::mutex mutex_;
  // What inspections without a candidate report until the first commit.
  LocalModelTrustEvidence selected_ = verifiedSetAt(lifecycleTestLocation());
  std::shared_ptr<FakeLifecycleTrustInspector> inspector_ =
      std::make_shared<FakeLifecycleTrustInspector>(lifecycleCompleteEvidence());
  // Takes worker_'s coordinator, so it must be declared after worker_.
  std::shared_ptr<WorkerRestartingActivator> activator_ =
      std::make_shared<WorkerRestartingActivator>(worker_->coordinator(), files_.configuration);
  std::shared_ptr<FakeLifecycleCandidateManager> candidates_ = std::make_shared<FakeLifecycleCandidateManager>();
  std::shared_ptr<FakeLifecycleProofStore> proofs_ = std::make_shared<FakeLifecycleProofStore>();
  std::shared_ptr<LifecycleTestClock> clock_ = std::make_shared<LifecycleTestClock>();
  // Declared last, so every collaborator passed to the engine already exists.
  std::shared_ptr<LocalModelLifecycle> engine_ =
      LocalModelLifecycle::make({.trustInspector = inspector_,
                                 .runtime = activator_,
                                 .candidateManager = candidates_,
                                 .activationProofStore = proofs_,
                                 .runtimeHandshake = LocalModelRuntimeHandshake{1, "42", "42"},
                                 .clock = clock_,
                                 .pool = TaskPool::shared(),
                                 .logger = log_.logger()});
};

TEST_F(LocalModelLifecycleWorkerSystemTest, ARepairWaitsForTheAdmittedDictationBeforeRestartingTheWorker) {
  // A read-only start activates once, and that activation is the first worker restart.
  ASSERT_EQ(engine_->start({}, LocalModelLifecycleStartMode::readOnly).state, LifecycleState::ready);
  ASSERT_EQ(activator_->restarts(), 1);
  auto lease = engine_->acquireDictationLease();
  ASSERT_NE(lease, nullptr);
  // Reporting polish as unavailable moves the engine to degraded, and the repair it offers is the
  // primary action performed below.
  const auto offered = engine_->reportRuntimeHealth(LocalModelObservedRuntimeHealth::polishUnavailable);
  ASSERT_EQ(offered.state, LifecycleState::degraded);

  LocalModelLifecycleSnapshot repaired;
  {
    // The task holds its own copy of the shared pointer, so the engine stays alive while perform
    // runs on the pool.
    auto engine = engine_;
    Task<LocalModelLifecycleSnapshot> performing(
        TaskPool::shared(),
        [engine, token = *offered.primaryAction](std::stop_token stop) { return engine->perform(stop, token); });
    // The repair has begun and waits for the dictation: no model file staged, the
    // worker left as it is.
    ASSERT_TRUE(clock_->waitForArmed(LocalModelLifecycleDeadlines::production().quiescence));
    EXPECT_EQ(engine_->snapshot().state, LifecycleState::repairing);
    EXPECT_EQ(candidates_->prepareCalls.count(), 0u);
    EXPECT_EQ(activator_->restarts(), 1);

    // The admitted dictation runs to its end on the worker it was admitted on.
    const NativeTranscriptionResponse heard = dictate();
    EXPECT_TRUE(heard.accepted);
    EXPECT_EQ(heard.text, "heard 16000 samples peaking at 0.50");
    EXPECT_EQ(activator_->restarts(), 1);
    // Releasing the lease lets the repair proceed, and get then blocks until perform returns.
    lease->release();
    repaired = performing.get();
  }

  EXPECT_EQ(repaired.state, LifecycleState::ready);
  EXPECT_EQ(candidates_->prepareCalls.count(), 1u);
  EXPECT_EQ(activator_->restarts(), 3) << "the candidate, then the selected set";
  // The worker restarted by the repair serves the next dictation.
  auto next = engine_->acquireDictationLease();
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(dictate().text, "heard 16000 samples peaking at 0.50");
}

}  // namespace
}  // namespace murmurel
