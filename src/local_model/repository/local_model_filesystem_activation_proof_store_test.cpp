/*
 * Exercises the activation proof store on a built managed root with a storage fault injector. The
 * cases cover which advance requests write, commit and load against the stored generation, refusal
 * of invalid records, damaged stored documents, blocked and failed writes, and a read-only
 * storage. The helpers turn each call into text through resultOf: "true", "false" or the storage
 * error's name. After every write the helpers also check that the operation handle has gone
 * quiescent.
 */
#include "local_model/repository/local_model_filesystem_activation_proof_store.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/task_pool.h"
#include "base/cancellation.h"
#include "local_model/repository/local_model_activation_proof_documents.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_state_commit_test_support.h"
#include "local_model/storage/local_model_state_test_support.h"

namespace murmurel {
namespace {

using testing::commitStateFile;
using testing::resultOf;
using File = LocalModelManagedStateFile;
using Kind = LocalModelArtifactKind;
using Fault = LocalModelStorageFaultPoint;
using Json = nlohmann::json;
using Generation = LocalModelLifecycleGeneration;

// One random lifecycle per run. G1 and G2 differ only in epoch.
const Uuid kProofLifecycle = Uuid::random();
const Generation kG1{kProofLifecycle, 1};
const Generation kG2{kProofLifecycle, 2};

// Builds a record that isValid() accepts for `generation`: a 64-character fingerprint, a fresh
// managed location, and three kinds each marked verified. Each kind has non-zero identity numbers
// and its own lower-case digest repeated 64 times.
LocalModelActivationRecord recordFor(const Generation& generation) {
  LocalModelActivationProof proof{std::string(64, 'f'), generation, {3, "app", "worker"}};
  const auto location = LocalModelArtifactSetLocation::managed(Uuid::random());
  LocalModelVerifiedArtifactSet verified{location, {}};
  LocalModelTrustEvidence evidence;
  for (const auto& [kind, digit] : {std::pair{Kind::speechRecognition, 'a'}, std::pair{Kind::voiceActivityDetection, 'b'},
                                   std::pair{Kind::textPolish, 'c'}}) {
    verified.artifacts[kind] = {5, 100 + static_cast<std::uint64_t>(kind), 10, std::string(64, digit), 1, 2};
    evidence.artifacts[kind] = LocalModelArtifactEvidence::verified;
  }
  evidence.catalogFingerprint = proof.catalogFingerprint;
  evidence.artifactSetLocation = location;
  evidence.verifiedArtifactSet = verified;
  evidence.activationProof = proof;
  return {proof, evidence};
}

// A request on a fresh live handle and fence of `generation`.
template <typename Request>
Request liveRequest(const Generation& generation) {
  // Handle and fence share the request's generation, so the request passes the store's generation
  // checks until a case edits it.
  const auto fence = LocalModelGenerationFence::make(generation);
  Request request;
  request.generation = generation;
  request.generationFence = fence;
  request.operation = LocalModelOperationHandle::make(TaskPool::shared(), fence);
  return request;
}

LocalModelProofGenerationAdvanceRequest advanceRequest(const Generation& generation) {
  return liveRequest<LocalModelProofGenerationAdvanceRequest>(generation);
}

LocalModelProofCommitRequest commitRequest(const Generation& generation, LocalModelActivationRecord record) {
  auto request = liveRequest<LocalModelProofCommitRequest>(generation);
  request.record = std::move(record);
  return request;
}

std::string generationBytes(const Generation& generation) {
  // Version 1 is the version advance() writes, as the exact-bytes check below shows.
  return encodeLocalModelActivationDocument(LocalModelGenerationDocument{1, generation.lifecycleID, generation.epoch});
}

class ActivationProofStore : public testing::BuiltManagedRootTest {
 protected:
  void SetUp() override {
    BuiltManagedRootTest::SetUp();
    if (IsSkipped()) return;
    injector_ = std::make_shared<LocalModelStorageFaultInjector>();
    storage_ = openStorage(injector_);
    store_ = std::make_unique<LocalModelFilesystemActivationProofStore>(storage_);
  }

  // Gives "value:" followed by the stored bytes, or "nothing" when the file is absent.
  std::string stored(File file) const { return fixture_->readOutcome(file); }

  // "true", "false" or the storage error; the handle must be quiescent afterwards.
  std::string advance(const LocalModelProofGenerationAdvanceRequest& request, std::stop_token token = {}) {
    // resultOf yields the thrown storage error's name instead, e.g.
    // "injectedFailure(commitPreparation)".
    const auto result = resultOf([&] { return std::string(store_->advance(token, request) ? "true" : "false"); });
    EXPECT_TRUE(isQuiescent(*request.operation));
    return result;
  }
  std::string commit(const LocalModelProofCommitRequest& request) {
    const auto result = resultOf([&] { return std::string(store_->compareAndCommit({}, request) ? "true" : "false"); });
    EXPECT_TRUE(isQuiescent(*request.operation));
    return result;
  }
  // "none", "epoch <n>" or the storage error.
  std::string load() {
    return resultOf([&] { return describe(store_->loadActivationRecord({})); });
  }
  std::string loadLatest() {
    return resultOf([&] { return describe(store_->loadLatestActivationRecord({})); });
  }

  static std::string describe(const std::optional<LocalModelActivationRecord>& record) {
    return record ? "epoch " + std::to_string(record->proof.generation.epoch) : "none";
  }
  // A wait with a stopped token returns only for a quiescent handle.
  static bool isQuiescent(LocalModelOperationHandle& operation) {
    // A wait with an already stopped token throws CancellationError unless the handle is
    // quiescent.
    std::stop_source stopped;
    stopped.request_stop();
    try {
      operation.waitForQuiescence(stopped.get_token());
      return true;
    } catch (const CancellationError&) {
      return false;
    }
  }

  std::shared_ptr<LocalModelStorageFaultInjector> injector_;
  std::shared_ptr<LocalModelManagedStorage> storage_;
  std::unique_ptr<LocalModelFilesystemActivationProofStore> store_;
};

TEST_F(ActivationProofStore, AdvanceWritesOnlyForALiveCurrentRequest) {
  struct Case {
    const char* name;
    std::function<LocalModelProofGenerationAdvanceRequest()> make;
    std::stop_source stop;
    const char* expected;
  };
  std::vector<Case> cases;
  cases.push_back({"live", [] { return advanceRequest(kG2); }, {}, "true"});
  cases.push_back({"generation is not the handle's",
                   [] {
                     auto request = advanceRequest(kG1);
                     // The handle and fence are of G1 while the request names G2.
                     request.generation = kG2;
                     return request;
                   },
                   {},
                   "false"});
  cases.push_back({"generation is not the fence's",
                   [] {
                     auto request = advanceRequest(kG2);
                     // The request and handle name G2 but the fence is of G1.
                     request.generationFence = LocalModelGenerationFence::make(kG1);
                     return request;
                   },
                   {},
                   "false"});
  cases.push_back({"cancelled handle",
                   [] {
                     auto request = advanceRequest(kG2);
                     request.operation->cancel();
                     return request;
                   },
                   {},
                   "false"});
  cases.push_back({"invalidated fence",
                   [] {
                     auto request = advanceRequest(kG2);
                     request.generationFence->invalidate();
                     return request;
                   },
                   {},
                   "false"});
  // The request itself is live; only the token passed to advance() is stopped.
  cases.push_back({"stopped task", [] { return advanceRequest(kG2); }, {}, "false"});
  cases.back().stop.request_stop();

  for (auto& c : cases) {
    // Each case starts from G1 stored, so only the live case moves it to G2.
    ASSERT_EQ(commitStateFile(storage_, File::generation, generationBytes(kG1)), "published");
    EXPECT_EQ(advance(c.make(), c.stop.get_token()), c.expected) << c.name;
    const auto expectedGeneration = std::string(c.expected) == "true" ? kG2 : kG1;
    EXPECT_EQ(stored(File::generation), "value:" + generationBytes(expectedGeneration)) << c.name;
  }
}

TEST_F(ActivationProofStore, AdvanceNeitherReadsNorOrdersTheStoredGeneration) {
  // Repeating G2 and then going back to G1 all succeed, since advance() compares nothing.
  EXPECT_EQ(advance(advanceRequest(kG2)), "true");
  EXPECT_EQ(advance(advanceRequest(kG2)), "true");
  EXPECT_EQ(advance(advanceRequest(kG1)), "true");
  EXPECT_EQ(stored(File::generation), "value:" + generationBytes(kG1));
  // The exact bytes on disk, with keys in alphabetical order and version 1.
  EXPECT_EQ(stored(File::generation),
            "value:{\"epoch\":1,\"lifecycleID\":\"" + kProofLifecycle.toString() + "\",\"version\":1}");
}

TEST_F(ActivationProofStore, CommitAndLoadFollowTheStoredGeneration) {
  // Each step: the action, its answer, then what both loads give.
  EXPECT_EQ(commit(commitRequest(kG1, recordFor(kG1))), "false") << "no generation stored yet";
  EXPECT_EQ(stored(File::activationProof), "nothing");
  EXPECT_EQ(load(), "none");

  ASSERT_EQ(advance(advanceRequest(kG1)), "true");
  EXPECT_EQ(commit(commitRequest(kG1, recordFor(kG1))), "true");
  EXPECT_EQ(load(), "epoch 1");
  EXPECT_EQ(loadLatest(), "epoch 1");

  ASSERT_EQ(advance(advanceRequest(kG2)), "true");
  const auto beforeStaleCommit = stored(File::activationProof);
  // A commit for G1 after G2 was stored is refused, and the stored record bytes stay as they were.
  EXPECT_EQ(commit(commitRequest(kG1, recordFor(kG1))), "false") << "stored generation moved on";
  EXPECT_EQ(stored(File::activationProof), beforeStaleCommit);
  EXPECT_EQ(load(), "none") << "the G1 record is hidden once G2 is current";
  EXPECT_EQ(loadLatest(), "epoch 1") << "but stays the latest record";

  EXPECT_EQ(commit(commitRequest(kG2, recordFor(kG2))), "true");
  EXPECT_EQ(load(), "epoch 2");
  EXPECT_EQ(loadLatest(), "epoch 2");
  // Beyond the epoch, the loaded proof must round-trip equal to the one committed.
  const auto read = store_->loadActivationRecord({});
  ASSERT_TRUE(read);
  EXPECT_EQ(read->proof, recordFor(kG2).proof);
}

TEST_F(ActivationProofStore, ARecordThatIsNotValidForTheRequestIsRefusedWithoutTouchingStorage) {
  // Only a generation is stored, so any write by a refused commit would show as a record file.
  ASSERT_EQ(advance(advanceRequest(kG1)), "true");
  struct Case {
    const char* name;
    std::function<void(LocalModelActivationRecord&)> edit;
  };
  const std::vector<Case> cases = {
      {"one kind invalid", [](auto& r) { r.evidence.artifacts[Kind::textPolish] = LocalModelArtifactEvidence::invalid; }},
      {"a kind missing", [](auto& r) { r.evidence.artifacts.erase(Kind::textPolish); }},
      {"proof of another generation", [](auto& r) { r.proof.generation = kG2; r.evidence.activationProof = r.proof; }},
      {"no verified set", [](auto& r) { r.evidence.verifiedArtifactSet = std::nullopt; }},
      {"no proof in the evidence", [](auto& r) { r.evidence.activationProof = std::nullopt; }},
      {"another proof in the evidence", [](auto& r) { r.evidence.activationProof->runtimeHandshake.workerBuild = "x"; }},
      {"another fingerprint in the evidence", [](auto& r) { r.evidence.catalogFingerprint = std::string(64, 'e'); }},
      {"no location", [](auto& r) { r.evidence.artifactSetLocation = std::nullopt; }},
      {"another location", [](auto& r) { r.evidence.artifactSetLocation = LocalModelArtifactSetLocation::legacy(); }},
      {"verified set lacks a kind", [](auto& r) { r.evidence.verifiedArtifactSet->artifacts.erase(Kind::speechRecognition); }},
      {"digest with upper case", [](auto& r) { r.evidence.verifiedArtifactSet->artifacts[Kind::textPolish].sha256[5] = 'C'; }},
      {"digest of 63 characters", [](auto& r) { r.evidence.verifiedArtifactSet->artifacts[Kind::textPolish].sha256.pop_back(); }},
      {"digest not hexadecimal", [](auto& r) { r.evidence.verifiedArtifactSet->artifacts[Kind::textPolish].sha256[0] = 'g'; }},
      {"zero bytes", [](auto& r) { r.evidence.verifiedArtifactSet->artifacts[Kind::textPolish].byteCount = 0; }},
      {"device 0", [](auto& r) { r.evidence.verifiedArtifactSet->artifacts[Kind::textPolish].device = 0; }},
      {"inode 0", [](auto& r) { r.evidence.verifiedArtifactSet->artifacts[Kind::textPolish].inode = 0; }},
  };
  for (const auto& c : cases) {
    auto record = recordFor(kG1);
    c.edit(record);
    EXPECT_FALSE(LocalModelFilesystemActivationProofStore::isValid(record, kG1)) << c.name;
    EXPECT_EQ(commit(commitRequest(kG1, record)), "false") << c.name;
    // "nothing" shows that the refusal happened before anything was staged.
    EXPECT_EQ(stored(File::activationProof), "nothing") << c.name;
  }
  // Change times are not judged.
  auto record = recordFor(kG1);
  // A negative change time still passes, since isValid() reads no change times.
  record.evidence.verifiedArtifactSet->artifacts[Kind::textPolish].changeTimeSeconds = -5;
  EXPECT_TRUE(LocalModelFilesystemActivationProofStore::isValid(record, kG1));
}

TEST_F(ActivationProofStore, DamagedDocumentsFailOrAreNotServedAsTheirRulesSay) {
  ASSERT_EQ(advance(advanceRequest(kG1)), "true");
  ASSERT_EQ(commit(commitRequest(kG1, recordFor(kG1))), "true");
  // Drops the "value:" prefix to keep the raw JSON of a valid G1 record.
  const auto goodRecord = stored(File::activationProof).substr(6);
  const auto withDigest = [&](const std::string& digest) {
    Json document = Json::parse(goodRecord);
    document["verifiedArtifacts"]["vad"]["sha256"] = digest;
    return document.dump();
  };
  const auto withVersion = [&](int version) {
    Json document = Json::parse(goodRecord);
    document["version"] = version;
    return document.dump();
  };

  struct Case {
    const char* name;
    std::string generation;
    std::string record;
    const char* load;
    const char* latest;
    const char* commit;
  };
  const std::string goodGeneration = generationBytes(kG1);
  const std::string generationV2 =
      "{\"epoch\":1,\"lifecycleID\":\"" + kProofLifecycle.toString() + "\",\"version\":2}";
  // A bad generation document breaks load() and commit, which both read it, but not loadLatest().
  // A record that is not the document shape breaks both loads, while commit, which never reads the
  // record, still succeeds. Records that decode but are invalid are served by neither load.
  const std::vector<Case> cases = {
      {"both good", goodGeneration, goodRecord, "epoch 1", "epoch 1", "true"},
      {"generation of version 2", generationV2, goodRecord, "malformedState", "epoch 1", "malformedState"},
      {"generation not JSON", "{", goodRecord, "malformedState", "epoch 1", "malformedState"},
      {"record not the document", goodGeneration, "[1,2]", "malformedState", "malformedState", "true"},
      {"record of version 1", goodGeneration, withVersion(1), "none", "none", "true"},
      {"digest with upper case", goodGeneration, withDigest(std::string(63, 'b') + "B"), "none", "none", "true"},
      {"digest of 63 characters", goodGeneration, withDigest(std::string(63, 'b')), "none", "none", "true"},
      {"digest not hexadecimal", goodGeneration, withDigest(std::string(63, 'b') + "z"), "none", "none", "true"},
  };
  for (const auto& c : cases) {
    // Both files are written directly through the storage, bypassing the store's own checks.
    ASSERT_EQ(commitStateFile(storage_, File::generation, c.generation), "published") << c.name;
    ASSERT_EQ(commitStateFile(storage_, File::activationProof, c.record), "published") << c.name;
    EXPECT_EQ(load(), c.load) << c.name;
    EXPECT_EQ(loadLatest(), c.latest) << c.name;
    EXPECT_EQ(commit(commitRequest(kG1, recordFor(kG1))), c.commit) << c.name;
  }
  // A byte count of 0 is refused like the other implausible identities.
  Json zeroBytes = Json::parse(goodRecord);
  // Edits the speech entry instead of the vad one used above, to cover another kind.
  zeroBytes["verifiedArtifacts"]["speech"]["byteCount"] = 0;
  ASSERT_EQ(commitStateFile(storage_, File::activationProof, zeroBytes.dump()), "published");
  EXPECT_EQ(load(), "none");
  EXPECT_EQ(loadLatest(), "none");
}

TEST_F(ActivationProofStore, AHandleThatRefusesItsPermitAfterStagingLeavesThePreviousGenerationCanonical) {
  ASSERT_EQ(advance(advanceRequest(kG1)), "true");
  // Holds the writer at commit preparation, after its file is staged and before the permit is
  // issued.
  const auto block = injector_->blockAt(Fault::commitPreparation);
  const auto request = advanceRequest(kG2);
  std::string result;
  std::thread writer([&] { result = advance(request); });
  block->waitUntilReached();
  // Cancelling while the writer is held makes the handle refuse the permit once it resumes.
  request.operation->cancel();
  // Cleared before release so the follow-up advance below is not blocked again.
  injector_->clearBlockingFault();
  block->release();
  writer.join();
  EXPECT_EQ(result, "false");
  EXPECT_EQ(stored(File::generation), "value:" + generationBytes(kG1));
  // The discarded write left the storage usable.
  EXPECT_EQ(advance(advanceRequest(kG2)), "true");
}

TEST_F(ActivationProofStore, AFailedWriteIsUndoneUnlessItsOutcomeIsUncertain) {
  ASSERT_EQ(advance(advanceRequest(kG1)), "true");

  // Before the publish: the staged write is discarded and the storage stays usable.
  injector_->queueFailure(Fault::commitPreparation);
  EXPECT_EQ(advance(advanceRequest(kG2)), "injectedFailure(commitPreparation)");
  EXPECT_EQ(stored(File::generation), "value:" + generationBytes(kG1));
  EXPECT_FALSE(storage_->stateIsPoisoned());
  EXPECT_EQ(advance(advanceRequest(kG2)), "true");

  // During the publish the outcome is unknown: no discard is tried, the first failure
  // is reported and the storage refuses further state work.
  injector_->queueFailure(Fault::commitPermitConsumption);
  EXPECT_EQ(advance(advanceRequest(kG1)), "injectedFailure(commitPermitConsumption)");
  EXPECT_TRUE(storage_->stateIsPoisoned());
  EXPECT_EQ(advance(advanceRequest(kG1)), "incompleteTransaction");
}

TEST_F(ActivationProofStore, AReadOnlyStoreLoadsButRefusesToWrite) {
  ASSERT_EQ(advance(advanceRequest(kG1)), "true");
  ASSERT_EQ(commit(commitRequest(kG1, recordFor(kG1))), "true");
  // Both writable objects are released before the same root is reopened read-only.
  store_.reset();
  storage_.reset();

  LocalModelFilesystemActivationProofStore readOnly(
      LocalModelManagedStorage::openReadOnly(fixture_->appSupport(), FileSystem::standard()));
  EXPECT_EQ(describe(readOnly.loadActivationRecord({})), "epoch 1");
  EXPECT_EQ(describe(readOnly.loadLatestActivationRecord({})), "epoch 1");
  const auto request = advanceRequest(kG2);
  // Staging is refused with mutationLeaseUnavailable, and the handle still ends quiescent.
  EXPECT_EQ(resultOf([&] { return std::string(readOnly.advance({}, request) ? "true" : "false"); }),
            "mutationLeaseUnavailable");
  EXPECT_TRUE(isQuiescent(*request.operation));
  EXPECT_EQ(stored(File::generation), "value:" + generationBytes(kG1));
}

}  // namespace
}  // namespace murmurel
