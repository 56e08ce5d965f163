/*
 * Tests the request and binding vocabulary of the local-model lifecycle by building values,
 * changing one field at a time, and checking equality or acceptance. A shared fixture supplies one
 * prepared candidate and a runtime validation that matches it. Table-driven tests copy that
 * validation, apply a single change, and expect a candidate binding only when the subject,
 * verified location and proof all still point at that candidate. Other tables check when an
 * activation context counts as current, that fences, handles and active operations compare by
 * identity rather than by contents, and that the liveness check throws CancellationError for each
 * way a request can go stale.
 */
#include "local_model/vocabulary/local_model_lifecycle_requests.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/task_pool.h"
#include "base/cancellation.h"

namespace murmurel {
namespace {

using Kind = LocalModelArtifactKind;

// Each fixture draws its own random UUIDs, so a test that compares bindings uses one fixture
// throughout.
struct CandidateFixture {
  // Epoch 7 is the value that the "proof of another epoch" case moves to 8.
  LocalModelLifecycleGeneration generation{Uuid::random(), 7};
  // The validation below reuses candidate.managedLocation, so its verified set starts at exactly
  // this candidate's managed location.
  LocalModelPreparedCandidate candidate{generation, "fingerprint",
                                        LocalModelArtifactSetLocation::managed(Uuid::random()), Uuid::random()};

  // Builds a validation that should bind to `candidate`: the subject is this candidate, the
  // verified set sits at its managed location with all three artifact kinds, and the proof names
  // the same catalog fingerprint and generation. It returns a new value on each call, so each case
  // can change its copy freely.
  LocalModelRuntimeValidation validation() const {
    // One identity serves all three artifact kinds, and no case here varies it.
    LocalModelArtifactFileIdentity identity{1, 2, 3, std::string(64, 'f'), 4, 5};
    return {LocalModelTrustSubject::candidate(candidate),
            {candidate.managedLocation,
             {{Kind::speechRecognition, identity}, {Kind::voiceActivityDetection, identity}, {Kind::textPolish, identity}}},
            {"fingerprint", generation, {1, "19", "19"}},
            true};
  }
};

TEST(LocalModelCandidateRuntimeValidationTest, BindsOnlyAValidationOfExactlyThatCandidate) {
  CandidateFixture f;
  struct Case {
    const char* name;
    std::function<void(LocalModelRuntimeValidation&)> change;
    bool binds;
  };
  // Each case is one change from the matching validation. Only the first two should still bind:
  // polishAvailable is ignored, while the subject, the verified location and every proof field
  // must match the candidate.
  const Case cases[] = {
      {"validation of the candidate", [](auto&) {}, true},
      {"polish unavailable does not matter", [](auto& v) { v.polishAvailable = false; }, true},
      {"subject is the selected set", [](auto& v) { v.subject = LocalModelTrustSubject::selected(); }, false},
      {"candidate with another nonce",
       [&](auto& v) {
         // Only the nonce changes, so the binding must compare the whole candidate and not just
         // its fingerprint or location.
         auto other = f.candidate;
         other.nonce = Uuid::random();
         v.subject = LocalModelTrustSubject::candidate(other);
       },
       false},
      {"candidate with another fingerprint",
       [&](auto& v) {
         auto other = f.candidate;
         other.catalogFingerprint = "other";
         v.subject = LocalModelTrustSubject::candidate(other);
       },
       false},
      {"verified set in another managed generation",
       [](auto& v) { v.verifiedArtifactSet.location = LocalModelArtifactSetLocation::managed(Uuid::random()); },
       false},
      {"verified set at the legacy location",
       [](auto& v) { v.verifiedArtifactSet.location = LocalModelArtifactSetLocation::legacy(); }, false},
      {"proof of another epoch", [](auto& v) { v.proof.generation.epoch = 8; }, false},
      {"proof of another lifecycle", [](auto& v) { v.proof.generation.lifecycleID = Uuid::random(); }, false},
      {"proof for another catalog", [](auto& v) { v.proof.catalogFingerprint = "other"; }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh validation per case keeps one case's change from leaking into the next.
    LocalModelRuntimeValidation validation = f.validation();
    c.change(validation);
    auto binding = LocalModelCandidateRuntimeValidation::make(f.candidate, validation);
    // ASSERT returns from the whole test on a mismatch, so the dereferences below never touch an
    // empty binding.
    ASSERT_EQ(binding.has_value(), c.binds);
    if (binding) {
      EXPECT_EQ(binding->candidate(), f.candidate);
      // This compares against the changed copy, so the binding must keep the validation as given,
      // including polishAvailable set to false.
      EXPECT_EQ(binding->runtimeValidation(), validation);
    }
  }
}

// Binding the same inputs twice gives two distinct nonces. Equality therefore includes the nonce,
// and a binding equals itself but not a second binding of identical inputs.
TEST(LocalModelCandidateRuntimeValidationTest, EveryBindingIsFresh) {
  CandidateFixture f;
  auto first = LocalModelCandidateRuntimeValidation::make(f.candidate, f.validation());
  auto second = LocalModelCandidateRuntimeValidation::make(f.candidate, f.validation());
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->nonce(), second->nonce());
  EXPECT_NE(*first, *second);
  EXPECT_EQ(*first, *first);
}

TEST(LocalModelActivationContextTest, CurrentOnlyForItsEpochAndItsAction) {
  // Both tokens share kind and epoch and differ only by nonce, so they stand for two separate
  // offers.
  auto token = LocalModelLifecycleActionToken::make(LocalModelLifecycleActionKind::repair, 3);
  auto otherToken = LocalModelLifecycleActionToken::make(LocalModelLifecycleActionKind::repair, 3);
  const std::optional<LocalModelLifecycleActionToken> none;
  struct Case {
    const char* name;
    LocalModelActivationContext context;
    std::uint64_t engineEpoch;
    std::optional<LocalModelLifecycleActionToken> active;
    bool current;
  };
  // An inspection is current when its epoch matches the engine's and no action token is active. An
  // action is current only when the engine is still at the token's epoch (3) and the active token
  // is that exact token.
  const Case cases[] = {
      {"inspection at its epoch, nothing active", LocalModelActivationContext::inspection(3), 3, none, true},
      {"inspection once a user action is active", LocalModelActivationContext::inspection(3), 3, token, false},
      {"inspection of an older epoch", LocalModelActivationContext::inspection(2), 3, none, false},
      {"action that is the active one", LocalModelActivationContext::action(token), 3, token, true},
      {"action after the engine moved on", LocalModelActivationContext::action(token), 4, token, false},
      {"action when another offer is active", LocalModelActivationContext::action(token), 3, otherToken, false},
      {"action when nothing is active", LocalModelActivationContext::action(token), 3, none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.context.isCurrent(c.engineEpoch, c.active), c.current);
  }
  // Contexts compare by kind and payload: the same inspection epoch is equal, while a different
  // epoch or token is not, and an inspection never equals an action.
  EXPECT_EQ(LocalModelActivationContext::inspection(3), LocalModelActivationContext::inspection(3));
  EXPECT_NE(LocalModelActivationContext::inspection(3), LocalModelActivationContext::inspection(4));
  EXPECT_NE(LocalModelActivationContext::action(token), LocalModelActivationContext::action(otherToken));
  EXPECT_NE(LocalModelActivationContext::inspection(0), LocalModelActivationContext::action(token));
}

TEST(LocalModelLifecycleRequestTest, FenceAndHandleCompareByIdentity) {
  LocalModelLifecycleGeneration generation{Uuid::random(), 1};
  auto fence = LocalModelGenerationFence::make(generation);
  auto handle = LocalModelOperationHandle::make(TaskPool::shared(), fence);
  LocalModelTrustInspectionRequest request{LocalModelTrustSubject::selected(), generation, fence, handle};

  // The copy shares the same fence and handle, so it compares equal.
  LocalModelTrustInspectionRequest sameHandle = request;
  EXPECT_EQ(sameHandle, request);

  LocalModelTrustInspectionRequest otherHandle = request;
  // A new handle on the same fence still makes the request unequal, so requests compare handles by
  // identity.
  otherHandle.operation = LocalModelOperationHandle::make(TaskPool::shared(), fence);
  EXPECT_NE(otherHandle, request);

  LocalModelTrustInspectionRequest otherFence = request;
  // A new fence for an identical generation is likewise a different fence.
  otherFence.generationFence = LocalModelGenerationFence::make(generation);
  EXPECT_NE(otherFence, request);

  // Active operations differ when either the handle or the boundary differs.
  EXPECT_NE((LocalModelActiveOperation{LocalModelOperationBoundary::acquisition, handle}),
            (LocalModelActiveOperation{LocalModelOperationBoundary::acquisition, otherHandle.operation}));
  EXPECT_NE((LocalModelActiveOperation{LocalModelOperationBoundary::acquisition, handle}),
            (LocalModelActiveOperation{LocalModelOperationBoundary::trustInspection, handle}));
}

// Starts from a live request and applies one stale condition per case. Every change except the
// empty one must make the check throw CancellationError.
TEST(LocalModelLifecycleRequestTest, LivenessCheckRefusesEveryStaleRequest) {
  LocalModelLifecycleGeneration generation{Uuid::random(), 1};
  struct Case {
    const char* name;
    std::function<void(std::stop_source&, LocalModelLifecycleGeneration&, LocalModelGenerationFence&,
                       LocalModelOperationHandle&)>
        change;
    bool live;
  };
  const Case cases[] = {
      {"live", [](auto&, auto&, auto&, auto&) {}, true},
      {"token stopped", [](auto& stop, auto&, auto&, auto&) { stop.request_stop(); }, false},
      {"request of another epoch", [](auto&, auto& g, auto&, auto&) { g.epoch = 2; }, false},
      {"fence invalidated", [](auto&, auto&, auto& fence, auto&) { fence.invalidate(); }, false},
      {"handle cancelled", [](auto&, auto&, auto&, auto& handle) { handle.cancel(); }, false},
      {"handle quiescent", [](auto&, auto&, auto&, auto& handle) { handle.markQuiescent(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own stop source, fence and handle, because stopping, invalidating,
    // cancelling and marking quiescent change state that would otherwise carry into later cases.
    std::stop_source stop;
    // The epoch case edits only this copy, so the request says epoch 2 while the fence and handle
    // stay at epoch 1.
    LocalModelLifecycleGeneration requestGeneration = generation;
    auto fence = LocalModelGenerationFence::make(generation);
    auto handle = LocalModelOperationHandle::make(TaskPool::shared(), fence);
    // The check receives only the handle, so the invalidated-fence case can fail only through the
    // handle built on that fence.
    c.change(stop, requestGeneration, *fence, *handle);
    if (c.live) {
      EXPECT_NO_THROW(throwUnlessLocalModelOperationLive(stop.get_token(), requestGeneration, *handle));
    } else {
      EXPECT_THROW(throwUnlessLocalModelOperationLive(stop.get_token(), requestGeneration, *handle),
                   CancellationError);
    }
  }
}

// Subjects built from the same candidate compare equal, selected equals selected, and
// preparedCandidate gives back the candidate it was built from.
TEST(LocalModelTrustSubjectTest, CandidatesCompareMemberwise) {
  CandidateFixture f;
  EXPECT_EQ(LocalModelTrustSubject::candidate(f.candidate), LocalModelTrustSubject::candidate(f.candidate));
  EXPECT_EQ(LocalModelTrustSubject::selected(), LocalModelTrustSubject::selected());
  EXPECT_NE(LocalModelTrustSubject::candidate(f.candidate), LocalModelTrustSubject::selected());
  EXPECT_EQ(LocalModelTrustSubject::selected().kind(), LocalModelTrustSubject::Kind::selected);
  EXPECT_EQ(LocalModelTrustSubject::candidate(f.candidate).preparedCandidate(), f.candidate);
}

}  // namespace
}  // namespace murmurel
