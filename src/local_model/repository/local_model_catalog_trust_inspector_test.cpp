/*
 * Tests for the trust inspector, driven by a fake measurer and fake record loaders whose results,
 * hooks and call counts each case sets. The fixture builds a generation, a fence and a handle that
 * agree, so a plain request passes the generation checks. Cases cover per-file verdicts, when a
 * stored proof is reused, which prior reaches the measurer, where a stale or cancelled inspection
 * stops, and how collaborator errors surface. Each inspection is expected to leave the handle
 * quiescent, so every case makes a new handle first.
 */
#include "local_model/repository/local_model_catalog_trust_inspector.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/task_pool.h"
#include "base/cancellation.h"
#include "local_model/repository/test_support/fake_activation_record_loaders.h"
#include "local_model/repository/test_support/fake_artifact_set_measurer.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"

namespace murmurel {
namespace {

using Kind = LocalModelArtifactKind;
using Evidence = LocalModelArtifactEvidence;
using testing::FakeActivationRecordLoader;
using testing::FakeActivationRecordStore;
using testing::FakeArtifactSetMeasurer;

// The catalog fingerprint that consistent records carry; strings of 'e' stand for another catalog.
const std::string kFingerprint(64, 'f');
// The managed generation that measurements and proofs name.
const Uuid kGenerationID = *Uuid::parse("0A1B2C3D-0000-4000-8000-00000000000A");

// Each kind gets its own digit for the digest and its own size; the inspector reads only the kind,
// size and digest.
LocalModelPinnedArtifact pin(Kind kind, char digit, std::int64_t size) {
  return {kind, "r", "https://hub.example/o/m/resolve/r/f", size, std::string(64, digit)};
}

// Listed in an order unlike the kind order, since the inspector keys everything by kind.
LocalModelPinnedCatalog inspectedCatalog() {
  return {{pin(Kind::textPolish, 'c', 30), pin(Kind::speechRecognition, 'a', 10),
           pin(Kind::voiceActivityDetection, 'b', 20)},
          kFingerprint};
}

// The other fields are fixed, so two identities with the same inode compare equal.
LocalModelArtifactFileIdentity identityOf(const LocalModelPinnedArtifact& pinned, std::uint64_t inode) {
  return {2049, inode, pinned.byteCount, pinned.sha256, 1700000000, 5};
}

// Every file present with its pinned size and digest, in the managed generation.
LocalModelArtifactSetMeasurement verifiedMeasurement() {
  // Inodes 101 to 103 follow catalog order, so every call yields an equal measurement; tests rely
  // on this when they compare against verifiedSetOf(verifiedMeasurement()).
  LocalModelArtifactSetMeasurement measurement{LocalModelArtifactSetLocation::managed(kGenerationID), {}, std::nullopt};
  std::uint64_t inode = 100;
  for (const auto& pinned : inspectedCatalog().artifacts) {
    measurement.artifacts[pinned.kind] = LocalModelArtifactMeasurement::present(identityOf(pinned, ++inode));
  }
  return measurement;
}

// Expects every file present; it dereferences each identity.
LocalModelVerifiedArtifactSet verifiedSetOf(const LocalModelArtifactSetMeasurement& measurement) {
  LocalModelVerifiedArtifactSet set{measurement.location, {}};
  for (const auto& [kind, measured] : measurement.artifacts) set.artifacts[kind] = *measured.identity;
  return set;
}

// The epoch tells apart proofs from current records (7) and latest records (5).
LocalModelActivationProof proofFor(std::uint64_t epoch, const std::string& fingerprint = kFingerprint) {
  return {fingerprint, {kGenerationID, epoch}, {3, "101", "101"}};
}

// A record as the lifecycle stores it after activating the verified measurement.
LocalModelActivationRecord consistentRecord(std::uint64_t epoch) {
  const auto measurement = verifiedMeasurement();
  LocalModelActivationRecord record;
  record.proof = proofFor(epoch);
  record.evidence.catalogFingerprint = kFingerprint;
  for (const auto& [kind, measured] : measurement.artifacts) record.evidence.artifacts[kind] = Evidence::verified;
  record.evidence.artifactSetLocation = measurement.location;
  record.evidence.verifiedArtifactSet = verifiedSetOf(measurement);
  record.evidence.activationProof = record.proof;
  return record;
}

class LocalModelCatalogTrustInspectorTest : public ::testing::Test {
 protected:
  // Subject, generation, fence and handle all come from the fixture, so they agree.
  LocalModelTrustInspectionRequest request() const {
    return {LocalModelTrustSubject::selected(), generation_, fence_, handle_};
  }

  // A new inspector per call, over the fixture's current measurer.
  LocalModelTrustEvidence inspect(std::shared_ptr<LocalModelActivationRecordLoading> loader,
                                  std::stop_token token = {}) {
    LocalModelCatalogTrustInspector inspector(inspectedCatalog(), measurer_, std::move(loader));
    return inspector.inspect(token, request());
  }

  // Whether the handle ended its phase, without looking inside it: a waiter returns at once.
  bool handleIsQuiescent() const {
    std::stop_source stopped;
    stopped.request_stop();
    try {
      handle_->waitForQuiescence(stopped.get_token());
      return true;
    } catch (const CancellationError&) {
      return false;
    }
  }

  // The handle and fence are built from this generation.
  LocalModelLifecycleGeneration generation_{Uuid::random(), 7};
  std::shared_ptr<LocalModelGenerationFence> fence_ = LocalModelGenerationFence::make(generation_);
  std::shared_ptr<LocalModelOperationHandle> handle_ = LocalModelOperationHandle::make(TaskPool::shared(), fence_);
  std::shared_ptr<FakeArtifactSetMeasurer> measurer_ = std::make_shared<FakeArtifactSetMeasurer>();
  std::shared_ptr<FakeActivationRecordStore> store_ = std::make_shared<FakeActivationRecordStore>();
};

// The location and recovery intent are changed, to show that they pass through from the
// measurement whatever the verdicts are.
TEST_F(LocalModelCatalogTrustInspectorTest, EachFileIsMissingVerifiedOrInvalidAgainstItsPin) {
  struct Case {
    const char* what;
    std::function<void(LocalModelArtifactSetMeasurement&)> change;
    std::map<Kind, Evidence> expected;
  };
  const auto allMissing = [](LocalModelArtifactSetMeasurement& m) {
    for (auto& [kind, measured] : m.artifacts) measured = LocalModelArtifactMeasurement::missing();
  };
  const std::vector<Case> cases = {
      {"all three verified", [](auto&) {},
       {{Kind::speechRecognition, Evidence::verified}, {Kind::voiceActivityDetection, Evidence::verified},
        {Kind::textPolish, Evidence::verified}}},
      {"all three missing", allMissing,
       {{Kind::speechRecognition, Evidence::missing}, {Kind::voiceActivityDetection, Evidence::missing},
        {Kind::textPolish, Evidence::missing}}},
      {"the pinned size with another digest",
       [](auto& m) { m.artifacts[Kind::textPolish].identity->sha256 = std::string(64, 'd'); },
       {{Kind::speechRecognition, Evidence::verified}, {Kind::voiceActivityDetection, Evidence::verified},
        {Kind::textPolish, Evidence::invalid}}},
      {"the pinned digest in upper case",
       [](auto& m) { m.artifacts[Kind::speechRecognition].identity->sha256 = std::string(64, 'A'); },
       {{Kind::speechRecognition, Evidence::invalid}, {Kind::voiceActivityDetection, Evidence::verified},
        {Kind::textPolish, Evidence::verified}}},
      {"another size with the pinned digest",
       [](auto& m) { m.artifacts[Kind::voiceActivityDetection].identity->byteCount += 1; },
       {{Kind::speechRecognition, Evidence::verified}, {Kind::voiceActivityDetection, Evidence::invalid},
        {Kind::textPolish, Evidence::verified}}},
      {"one missing", [](auto& m) { m.artifacts[Kind::speechRecognition] = LocalModelArtifactMeasurement::missing(); },
       {{Kind::speechRecognition, Evidence::missing}, {Kind::voiceActivityDetection, Evidence::verified},
        {Kind::textPolish, Evidence::verified}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each inspection ends the handle's phase, so each case starts with a fresh handle.
    handle_ = LocalModelOperationHandle::make(TaskPool::shared(), fence_);
    auto measurement = verifiedMeasurement();
    measurement.location = LocalModelArtifactSetLocation::legacy();
    measurement.recoveryIntent = LocalModelRecoveryIntent::resume;
    c.change(measurement);
    measurer_->result = measurement;
    // The record's set lies in the managed location while this measurement is legacy, so only the
    // proof's absence is checked, for cases with a failed file.
    store_->current = consistentRecord(7);

    const auto evidence = inspect(store_);
    EXPECT_EQ(evidence.catalogFingerprint, kFingerprint);
    EXPECT_EQ(evidence.artifacts, c.expected);
    EXPECT_EQ(evidence.artifactSetLocation, LocalModelArtifactSetLocation::legacy());
    EXPECT_EQ(evidence.recoveryIntent, LocalModelRecoveryIntent::resume);
    // A verified set is expected exactly when every verdict is verified.
    const bool allVerified = std::all_of(c.expected.begin(), c.expected.end(),
                                         [](const auto& entry) { return entry.second == Evidence::verified; });
    if (allVerified) {
      EXPECT_EQ(evidence.verifiedArtifactSet, verifiedSetOf(measurement));
    } else {
      EXPECT_EQ(evidence.verifiedArtifactSet, std::nullopt);
      EXPECT_EQ(evidence.activationProof, std::nullopt);
    }
    EXPECT_TRUE(handleIsQuiescent());
  }
}

// The measurement is always fully verified here, so only the stored records decide the proof.
TEST_F(LocalModelCatalogTrustInspectorTest, AStoredProofIsReusedOnlyForExactlyTheSetItWasMadeOn) {
  struct Case {
    const char* what;
    std::optional<LocalModelActivationRecord> current;
    std::optional<LocalModelActivationRecord> latest;
    std::optional<LocalModelActivationProof> expected;
  };
  // A copy of a consistent record with one change, to make exactly one reuse check fail.
  const auto changed = [](std::function<void(LocalModelActivationRecord&)> change, std::uint64_t epoch = 7) {
    auto record = consistentRecord(epoch);
    change(record);
    return std::optional(record);
  };
  const std::vector<Case> cases = {
      {"the current record covers the set", consistentRecord(7), std::nullopt, proofFor(7)},
      {"no current record: the latest of an earlier generation stands in", std::nullopt, consistentRecord(5),
       proofFor(5)},
      {"a current record that does not cover the set wins over a latest that does",
       changed([](auto& r) { r.evidence.activationProof.reset(); }), consistentRecord(5), std::nullopt},
      {"one file's change time moved",
       changed([](auto& r) { r.evidence.verifiedArtifactSet->artifacts[Kind::textPolish].changeTimeNanoseconds += 1; }),
       std::nullopt, std::nullopt},
      {"the set lay elsewhere",
       changed([](auto& r) { r.evidence.verifiedArtifactSet->location = LocalModelArtifactSetLocation::legacy(); }),
       std::nullopt, std::nullopt},
      {"no verified set in the record", changed([](auto& r) { r.evidence.verifiedArtifactSet.reset(); }), std::nullopt,
       std::nullopt},
      {"the evidence holds no proof of its own", changed([](auto& r) { r.evidence.activationProof.reset(); }),
       std::nullopt, std::nullopt},
      {"the evidence's proof is another one",
       changed([](auto& r) { r.evidence.activationProof->runtimeHandshake.workerBuild = "102"; }), std::nullopt,
       std::nullopt},
      {"the proof was made for another catalog", changed([](auto& r) {
         // The evidence's proof is updated too, so only the fingerprint check fails, not the check
         // that the proofs are equal.
         r.proof.catalogFingerprint = std::string(64, 'e');
         r.evidence.activationProof = r.proof;
       }),
       std::nullopt, std::nullopt},
      {"the evidence was made for another catalog",
       changed([](auto& r) { r.evidence.catalogFingerprint = std::string(64, 'e'); }), std::nullopt, std::nullopt},
      {"the evidence lacks a kind", changed([](auto& r) { r.evidence.artifacts.erase(Kind::textPolish); }),
       std::nullopt, std::nullopt},
      {"the evidence holds a verdict other than verified",
       changed([](auto& r) { r.evidence.artifacts[Kind::textPolish] = Evidence::invalid; }), std::nullopt,
       std::nullopt},
      {"nothing stored", std::nullopt, std::nullopt, std::nullopt},
  };
  // A current record present with a broken field still blocks the valid latest one, as the third
  // case shows.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    handle_ = LocalModelOperationHandle::make(TaskPool::shared(), fence_);
    measurer_->result = verifiedMeasurement();
    store_->current = c.current;
    store_->latest = c.latest;
    const auto evidence = inspect(store_);
    EXPECT_EQ(evidence.activationProof, c.expected);
    EXPECT_EQ(evidence.verifiedArtifactSet, verifiedSetOf(verifiedMeasurement())) << "the set stays verified";
  }
}

// Only the latest record's evidence fingerprint decides the prior, and only the current record
// decides reuse unless it is absent.
TEST_F(LocalModelCatalogTrustInspectorTest, TheLatestRecordGuidesMeasurementOnlyForThisCatalog) {
  struct Case {
    const char* what;
    std::shared_ptr<LocalModelActivationRecordLoading> loader;
    std::optional<LocalModelVerifiedArtifactSet> expectedPrior;
    std::optional<LocalModelActivationProof> expectedProof;
  };
  auto sameCatalog = std::make_shared<FakeActivationRecordStore>();
  // Epoch 5, so a reused proof would show as proofFor(5).
  sameCatalog->latest = consistentRecord(5);
  // Only the evidence's fingerprint counts here, not the proof's.
  sameCatalog->latest->proof.catalogFingerprint = std::string(64, 'e');
  auto otherCatalog = std::make_shared<FakeActivationRecordStore>();
  otherCatalog->latest = consistentRecord(5);
  otherCatalog->latest->evidence.catalogFingerprint = std::string(64, 'e');
  otherCatalog->latest->proof.catalogFingerprint = std::string(64, 'e');
  // This loader offers only current records, so no prior is sent, and the current record's own
  // proof is reused.
  auto currentOnly = std::make_shared<FakeActivationRecordLoader>();
  currentOnly->current = consistentRecord(7);

  const std::vector<Case> cases = {
      // Its proof was made for another catalog, so it guides measurement but is not reused.
      {"latest record of this catalog", sameCatalog, verifiedSetOf(verifiedMeasurement()), std::nullopt},
      {"latest record of another catalog", otherCatalog, std::nullopt, std::nullopt},
      {"a loader without a latest record", currentOnly, std::nullopt, proofFor(7)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    handle_ = LocalModelOperationHandle::make(TaskPool::shared(), fence_);
    measurer_->requests.clear();
    measurer_->result = verifiedMeasurement();
    const auto evidence = inspect(c.loader);
    // Exactly one measurement per inspection.
    ASSERT_EQ(measurer_->requests.size(), 1u);
    const auto& sent = measurer_->requests.front();
    // Fence and handle compare by identity, so this holds only when the inspector forwards the
    // fixture's own objects.
    EXPECT_EQ(sent, (LocalModelArtifactSetMeasurementRequest{LocalModelTrustSubject::selected(), inspectedCatalog(), generation_,
                                                              fence_, handle_, c.expectedPrior}));
    EXPECT_EQ(evidence.activationProof, c.expectedProof);
  }
  // The current record is loaded once, even though the loader cannot supply a latest one.
  EXPECT_EQ(currentOnly->currentLoads, 1);
}

// The measured and currentLoads counts show which check stopped each case: before measuring, after
// measuring, or after loading.
TEST_F(LocalModelCatalogTrustInspectorTest, AStaleOrCancelledInspectionStopsAtItsChecksAndEndsThePhase) {
  struct Case {
    const char* what;
    std::function<LocalModelTrustInspectionRequest()> request;
    std::function<void()> duringMeasure;
    std::function<void()> duringLoad;
    bool tokenStopped;
    int measured;
    int currentLoads;
  };
  const auto plain = [this] { return request(); };
  const std::vector<Case> cases = {
      {"a request of another epoch than its handle",
       [this] {
         auto r = request();
         // Epoch 8 against the handle's 7.
         r.generation.epoch += 1;
         return r;
       },
       {}, {}, false, 0, 0},
      {"a request whose fence is of another generation",
       [this] {
         auto r = request();
         // Same lifecycle, epoch 6, against the request's 7.
         r.generationFence = LocalModelGenerationFence::make({generation_.lifecycleID, 6});
         return r;
       },
       {}, {}, false, 0, 0},
      {"a stopped token", plain, {}, {}, true, 0, 0},
      {"an invalidated fence", [this] {
         // Invalidated before the call, so the inspection stops before measuring.
         fence_->invalidate();
         return request();
       },
       {}, {}, false, 0, 0},
      {"cancelled while measuring", plain, [this] { handle_->cancel(); }, {},
       false, 1, 0},
      {"fenced off while the current record loads", plain, {},
       [this] { fence_->invalidate(); }, false, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // All fakes are rebuilt, so call counts start at zero and hooks from earlier cases are gone.
    fence_ = LocalModelGenerationFence::make(generation_);
    handle_ = LocalModelOperationHandle::make(TaskPool::shared(), fence_);
    measurer_ = std::make_shared<FakeArtifactSetMeasurer>();
    measurer_->result = verifiedMeasurement();
    store_ = std::make_shared<FakeActivationRecordStore>();
    store_->current = consistentRecord(7);
    measurer_->duringMeasure = c.duringMeasure;
    store_->duringLoad = c.duringLoad;
    const auto sent = c.request();
    std::stop_source stop;
    if (c.tokenStopped) stop.request_stop();
    LocalModelCatalogTrustInspector inspector(inspectedCatalog(), measurer_, store_);
    // Every case ends in cancellation, never in a blocked error or in evidence.
    EXPECT_THROW(inspector.inspect(stop.get_token(), sent), CancellationError);
    EXPECT_EQ(static_cast<int>(measurer_->requests.size()), c.measured);
    EXPECT_EQ(store_->currentLoads, c.currentLoads);
    EXPECT_TRUE(handleIsQuiescent());
  }
}

TEST_F(LocalModelCatalogTrustInspectorTest, CollaboratorFailuresPassUnchangedAndAnIncompleteMeasurementBlocks) {
  struct MeasurerFailure : std::runtime_error {
    using std::runtime_error::runtime_error;
  };
  // Returns "ok" on success, or the text of the blocked error.
  const auto blocked = [&](const LocalModelPinnedCatalog& inspected) {
    handle_ = LocalModelOperationHandle::make(TaskPool::shared(), fence_);
    LocalModelCatalogTrustInspector inspector(inspected, measurer_, store_);
    try {
      inspector.inspect({}, request());
      return std::string("ok");
    } catch (const LocalModelOperationException& error) {
      return toString(error.error());
    }
  };
  // A measurement that omits a kind, or holds one the catalog lacks.
  measurer_->result = verifiedMeasurement();
  // The measurement lacks a kind the catalog pins.
  measurer_->result.artifacts.erase(Kind::voiceActivityDetection);
  EXPECT_EQ(blocked(inspectedCatalog()), "blocked(unexpectedAdapterFailure)");
  EXPECT_TRUE(handleIsQuiescent());
  measurer_->result = verifiedMeasurement();
  auto twoKinds = inspectedCatalog();
  // The catalog drops its last pin, voiceActivityDetection, while the measurement still holds
  // three kinds.
  twoKinds.artifacts.pop_back();
  EXPECT_EQ(blocked(twoKinds), "blocked(unexpectedAdapterFailure)");
  // Blocked before the current record is loaded.
  EXPECT_EQ(store_->currentLoads, 0);

  handle_ = LocalModelOperationHandle::make(TaskPool::shared(), fence_);
  // The measurer's own exception type reaches the caller unchanged.
  measurer_->error = std::make_exception_ptr(MeasurerFailure("measurer"));
  EXPECT_THROW(inspect(store_), MeasurerFailure);
  EXPECT_TRUE(handleIsQuiescent());

  measurer_->error = nullptr;
  handle_ = LocalModelOperationHandle::make(TaskPool::shared(), fence_);
  measurer_->requests.clear();
  // A failure while loading the latest record stops the inspection before measuring.
  store_->latestError = std::make_exception_ptr(MeasurerFailure("latest"));
  EXPECT_THROW(inspect(store_), MeasurerFailure);
  EXPECT_EQ(measurer_->requests.size(), 0u) << "not measured after the latest record failed";

  store_->latestError = nullptr;
  handle_ = LocalModelOperationHandle::make(TaskPool::shared(), fence_);
  // A failure while loading the current record comes after measuring, and still leaves the handle
  // quiescent.
  store_->currentError = std::make_exception_ptr(MeasurerFailure("current"));
  EXPECT_THROW(inspect(store_), MeasurerFailure);
  EXPECT_TRUE(handleIsQuiescent());
}

}  // namespace
}  // namespace murmurel
