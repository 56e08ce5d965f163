/*
 * Tests admitting dictation leases and the drain that waits for them, using a LifecycleRig whose
 * engine each test starts read-only until it is ready. The rig's peer reads and drives the
 * engine's internals: admitted count, drain handle, fence, epoch and snapshot. Its manual clock
 * lets a test wait until a drain has armed its quiescence deadline, then move time forward. Drains
 * run on the shared task pool, so the test thread can release leases while a drain waits.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/test_support/local_model_lifecycle_test_support.h"
#include "testing/wait_until.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;

class LocalModelLifecycleAdmissionTest : public ::testing::Test {
 protected:
  // The shared rig must reach ready, one of the two states (with degraded) in which admission
  // hands out leases, so each test starts from an engine that can admit.
  void SetUp() override { ASSERT_EQ(rig.start(LocalModelLifecycleStartMode::readOnly).state, LocalModelLifecycleState::ready); }

  // Copies the engine's shared pointer into the task so the engine lives as long as the drain
  // runs, and passes the task's stop token to the drain as its cancellation.
  Task<bool> drainInBackground() {
    auto engine = rig.engine;
    return Task<bool>(TaskPool::shared(), [engine](std::stop_token token) {
      LocalModelLifecycleTestPeer peer(*engine);
      return peer.drainAdmittedDictation(token);
    });
  }

  LifecycleRig rig;
};

TEST_F(LocalModelLifecycleAdmissionTest, ALeaseNamesTheGenerationCatalogAndBuildItMayRelyOn) {
  auto first = rig.engine->acquireDictationLease();
  auto second = rig.engine->acquireDictationLease();
  ASSERT_TRUE(first);
  ASSERT_TRUE(second);
  // Both leases name epoch 1, the generation begun by the single start in SetUp.
  EXPECT_EQ(first->permit().generation, (LocalModelLifecycleGeneration{rig.engine->lifecycleID(), 1}));
  EXPECT_EQ(first->permit().catalogFingerprint, "catalog-1");
  EXPECT_EQ(first->permit().runtimeHandshake, rig.handshake);
  // Each permit draws its own random nonce, so two leases of one generation still differ.
  EXPECT_NE(first->permit().nonce, second->permit().nonce);
  // Two admissions give two identities; only the first created the drain handle, and the second
  // reused it.
  EXPECT_EQ(rig.peer.admittedCount(), 2u);
  // One drain handle for the group, on the generation's fence.
  ASSERT_TRUE(rig.peer.drainHandle());
  EXPECT_EQ(rig.peer.drainHandle()->generationFence(), rig.peer.fence());
  // Admission never changes the snapshot.
  EXPECT_EQ(rig.engine->snapshot().state, LocalModelLifecycleState::ready);
}

TEST_F(LocalModelLifecycleAdmissionTest, NoLeaseUnlessTheStateAndItsProofAllowIt) {
  struct Case {
    const char* name;
    std::function<void(LocalModelLifecycleTestPeer&)> arrange;
  };
  const Case cases[] = {
      {"an action runs",
       [](LocalModelLifecycleTestPeer& peer) {
         LocalModelLifecycleSnapshot repairing;
         repairing.state = LocalModelLifecycleState::repairing;
         repairing.epoch = 1;
         peer.setSnapshot(repairing);
       }},
      {"a new generation is checking", [](LocalModelLifecycleTestPeer& peer) { peer.beginGeneration(); }},
      {"the proof names another worker build",
       [](LocalModelLifecycleTestPeer& peer) {
         auto evidence = peer.currentEvidence();
         evidence->activationProof->runtimeHandshake.workerBuild = "worker-6";
         peer.setCurrentEvidence(evidence);
       }},
      {"the proof names another catalog",
       [](LocalModelLifecycleTestPeer& peer) {
         auto evidence = peer.currentEvidence();
         evidence->activationProof->catalogFingerprint = "catalog-0";
         peer.setCurrentEvidence(evidence);
       }},
      {"the evidence carries no proof",
       [](LocalModelLifecycleTestPeer& peer) {
         auto evidence = peer.currentEvidence();
         evidence->activationProof.reset();
         peer.setCurrentEvidence(evidence);
       }},
      {"a file is no longer verified",
       [](LocalModelLifecycleTestPeer& peer) {
         auto evidence = peer.currentEvidence();
         evidence->artifacts[LocalModelArtifactKind::textPolish] = LocalModelArtifactEvidence::invalid;
         peer.setCurrentEvidence(evidence);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh rig for each case, so one case's arrangement never reaches the next.
    LifecycleRig fresh;
    EXPECT_FALSE(fresh.engine->acquireDictationLease()) << "checking before the first start";
    ASSERT_EQ(fresh.start(LocalModelLifecycleStartMode::readOnly).state, LocalModelLifecycleState::ready);
    // The arrangement runs after a successful start, so the refusal comes from what it changed,
    // not from an engine that never became ready.
    c.arrange(fresh.peer);
    EXPECT_FALSE(fresh.engine->acquireDictationLease());
    // A refused admission counts no identity and creates no drain handle.
    EXPECT_EQ(fresh.peer.admittedCount(), 0u);
    EXPECT_FALSE(fresh.peer.drainHandle());
  }
}

TEST_F(LocalModelLifecycleAdmissionTest, ADrainWithNothingAdmittedSucceedsAtOnce) {
  // On the manual clock: a drain that waited would never return.
  EXPECT_TRUE(rig.peer.drainAdmittedDictation());
}

TEST_F(LocalModelLifecycleAdmissionTest, TheDrainWaitsForTheLastOfSeveralReleases) {
  auto first = rig.engine->acquireDictationLease();
  auto second = rig.engine->acquireDictationLease();
  auto drain = drainInBackground();
  // Waits until the background drain has armed its deadline on the manual clock, so the releases
  // below happen while it is already waiting.
  ASSERT_TRUE(rig.clock->waitForArmed(15s));

  // Released twice: counted once, and the drain still waits for the other lease.
  first->release();
  first->release();
  // The second release found no identity to erase and returned early, leaving only the other lease
  // counted.
  EXPECT_EQ(rig.peer.admittedCount(), 1u);
  EXPECT_FALSE(drain.isDone());

  // Dropped without release: its end releases it, once.
  second.reset();
  // The last identity erased marks the drain quiescent, so the wait returns true; the handle is
  // then reset and the snapshot stays ready.
  EXPECT_TRUE(drain.get());
  EXPECT_EQ(rig.peer.admittedCount(), 0u);
  EXPECT_FALSE(rig.peer.drainHandle());
  EXPECT_EQ(rig.engine->snapshot().state, LocalModelLifecycleState::ready);
}

TEST_F(LocalModelLifecycleAdmissionTest, ADrainThatOutlastsTheQuiescenceDeadlineStopsTheEngine) {
  auto held = rig.engine->acquireDictationLease();
  // A budget is set so the test can see the stop clear it.
  rig.peer.setWorkBudget(LocalModelActiveWorkBudget{100s, std::nullopt});
  auto drain = drainInBackground();
  ASSERT_TRUE(rig.clock->waitForArmed(15s));
  // Moving the manual clock forward lets the quiescence deadline fire while the lease is still
  // held; the wait throws, and the drain stops the engine in needsRelaunch and returns false.
  rig.clock->advance(15s);
  EXPECT_FALSE(drain.get());

  LocalModelLifecycleSnapshot snapshot = rig.engine->snapshot();
  EXPECT_EQ(snapshot.state, LocalModelLifecycleState::needsRelaunch);
  EXPECT_EQ(snapshot.primaryAction->kind, LocalModelLifecycleActionKind::relaunch);
  EXPECT_EQ(snapshot.failure, lifecycleFailureOf(LocalModelFailureComponent::runtimeActivation,
                                                 LocalModelFailureDisposition::needsRelaunch,
                                                 LocalModelFailureReason::workerNotQuiescent));
  EXPECT_FALSE(rig.peer.workBudget());
  // The dictation may still finish; its release is counted.
  held->release();
  EXPECT_EQ(rig.peer.admittedCount(), 0u);
}

// A dictation admitted before a repair began, released after the repair's start began
// the next generation: it still held the models, and its release must end the drain.
TEST_F(LocalModelLifecycleAdmissionTest, ALeaseOfAnEarlierGenerationIsReleasedByItsIdentity) {
  // Admitted at epoch 1; the writable start below begins epoch 2 while this identity stays
  // counted.
  auto lease = rig.engine->acquireDictationLease();
  ASSERT_EQ(rig.start(LocalModelLifecycleStartMode::writable).state, LocalModelLifecycleState::ready);
  ASSERT_EQ(rig.peer.epoch(), 2u);
  EXPECT_EQ(rig.peer.admittedCount(), 1u);

  auto drain = drainInBackground();
  ASSERT_TRUE(rig.clock->waitForArmed(15s));
  // Only this release, found by the lease's identity and not its generation, can end the drain's
  // wait.
  lease->release();
  EXPECT_TRUE(drain.get());
  EXPECT_EQ(rig.peer.admittedCount(), 0u);
  // No deadline fired, so the drain did not stop the engine.
  EXPECT_NE(rig.engine->snapshot().state, LocalModelLifecycleState::needsRelaunch);
}

TEST_F(LocalModelLifecycleAdmissionTest, ALeaseThatOutlivesItsEngineReleasesNothing) {
  auto released = rig.engine->acquireDictationLease();
  auto dropped = rig.engine->acquireDictationLease();
  std::weak_ptr<LocalModelLifecycle> gone = rig.engine;
  // Once the rig lets go, nothing else owns the engine, because the leases reach it only through a
  // weak pointer.
  rig.engine.reset();
  ASSERT_TRUE(gone.expired());
  // The release callback's weak lock finds no engine, so it returns without counting anything.
  released->release();
  // Its release runs on another thread and finds no engine to count it in.
  dropped.reset();
}

}  // namespace
}  // namespace murmurel
