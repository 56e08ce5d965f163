/*
 * Tests of the lifecycle engine's per-generation state, driven through LifecycleRig's peer. They
 * cover what beginning a generation clears and what it leaves to the running operation, when
 * action tokens and activation contexts count as current, and which handle may empty the operation
 * slot.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "base/task_pool.h"
#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/test_support/local_model_lifecycle_test_support.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;

TEST(LocalModelLifecycleStateTest, AGenerationInvalidatesTheLastFenceAndFallsBackToChecking) {
  LifecycleRig rig;
  EXPECT_EQ(rig.engine->snapshot(), LocalModelLifecycleSnapshot::initial());
  // Before any start has run, the peer reports the writable start mode.
  EXPECT_EQ(rig.peer.startMode(), LocalModelLifecycleStartMode::writable);

  // This read-only start runs the first generation at epoch 1, so the generation begun further
  // down is expected at epoch 2.
  ASSERT_EQ(rig.start(LocalModelLifecycleStartMode::readOnly).state, LocalModelLifecycleState::ready);
  auto firstFence = rig.peer.fence();
  auto lease = rig.engine->acquireDictationLease();
  // The occupant is made under the first fence and put in the slot, so the test can show that it
  // outlives that fence's invalidation.
  auto occupant = LocalModelOperationHandle::make(TaskPool::shared(), firstFence);
  rig.peer.installOperation(LocalModelOperationBoundary::acquisition, occupant);
  rig.peer.setWorkBudget(LocalModelActiveWorkBudget{9s, std::nullopt});
  rig.peer.setAttemptBudget(LocalModelAttemptBudget{1});
  rig.peer.setActiveAction(LocalModelLifecycleActionToken::make(LocalModelLifecycleActionKind::repair, 1));

  // Beginning a generation invalidates the previous fence, issues a fresh one and falls back to a
  // checking snapshot. The action and the evidence are cleared with it.
  const LocalModelLifecycleGeneration generation = rig.peer.beginGeneration();
  EXPECT_EQ(generation, (LocalModelLifecycleGeneration{rig.engine->lifecycleID(), 2}));
  EXPECT_EQ(rig.peer.currentGeneration(), generation);
  EXPECT_FALSE(firstFence->isValid());
  EXPECT_TRUE(rig.peer.fence()->isValid());
  EXPECT_EQ(rig.peer.fence()->generation(), generation);
  EXPECT_EQ(rig.engine->snapshot(),
            (LocalModelLifecycleSnapshot{LocalModelLifecycleState::checking, {}, std::nullopt, 2, std::nullopt}));
  EXPECT_FALSE(rig.peer.activeAction());
  EXPECT_FALSE(rig.peer.currentEvidence());
  // Leases, budgets and the running phase belong to the operation, not to the generation.
  EXPECT_EQ(rig.peer.admittedCount(), 1u);
  EXPECT_TRUE(rig.peer.drainHandle());
  EXPECT_EQ(rig.peer.activeOperation()->handle, occupant);
  EXPECT_EQ(rig.peer.workBudget(), (LocalModelActiveWorkBudget{9s, std::nullopt}));
  EXPECT_EQ(rig.peer.attemptBudget(), LocalModelAttemptBudget{1});
}

TEST(LocalModelLifecycleStateTest, CurrencyOfActionTokensAndActivationContexts) {
  LifecycleRig rig;
  rig.peer.beginGeneration();
  const auto token = LocalModelLifecycleActionToken::make(LocalModelLifecycleActionKind::repair, 1);
  auto sameButNonce = token;
  // This differs from `token` only by its nonce, and the check further down rejects it, so
  // currency compares the nonce as well.
  sameButNonce.nonce = Uuid::random();
  // Inspection context for epoch 1, the epoch of the generation begun above.
  const auto inspection = LocalModelActivationContext::inspection(1);

  EXPECT_FALSE(rig.peer.isCurrent(token)) << "no action is active";
  // With no action active, an inspection is current only for the current epoch; the epoch-2
  // context on the next line is not.
  EXPECT_TRUE(rig.peer.isCurrent(inspection));
  EXPECT_FALSE(rig.peer.isCurrent(LocalModelActivationContext::inspection(2)));

  rig.peer.setActiveAction(token);
  EXPECT_TRUE(rig.peer.isCurrent(token));
  EXPECT_TRUE(rig.peer.isCurrent(LocalModelActivationContext::action(token)));
  EXPECT_FALSE(rig.peer.isCurrent(sameButNonce));
  EXPECT_FALSE(rig.peer.isCurrent(inspection)) << "an action began in the generation";

  // Any publication but checking ends the inspection's currency as well.
  rig.peer.setActiveAction(std::nullopt);
  rig.peer.setSnapshot({LocalModelLifecycleState::needsInstall, {}, std::nullopt, 1, std::nullopt});
  EXPECT_FALSE(rig.peer.isCurrent(inspection));
}

TEST(LocalModelLifecycleStateTest, OnlyTheInstalledHandleFreesTheSlot) {
  LifecycleRig rig;
  rig.peer.beginGeneration();
  auto installed = LocalModelOperationHandle::make(TaskPool::shared(), rig.peer.fence());
  auto other = LocalModelOperationHandle::make(TaskPool::shared(), rig.peer.fence());
  rig.peer.installOperation(LocalModelOperationBoundary::runtimeActivation, installed);
  // Finishing with a handle that is not the installed one leaves the slot as it was.
  rig.peer.finishActiveOperation(other);
  EXPECT_EQ(rig.peer.activeOperation()->handle, installed);
  rig.peer.finishActiveOperation(installed);
  EXPECT_FALSE(rig.peer.activeOperation());
  // Finishing never marks the handle quiescent: the phase does.
  EXPECT_TRUE(installed->isActive());
}

}  // namespace
}  // namespace murmurel
