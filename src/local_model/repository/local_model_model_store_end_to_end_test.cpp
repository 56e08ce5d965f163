// The model store as the lifecycle drives it: a writable install (advance, inspect,
// prepare, serve, commit, record the activation), then read-only launches that trust
// the recorded proof as long as the blobs keep the identities it was made on.

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/task_pool.h"
#include "local_model/repository/local_model_artifact_repository.h"
#include "local_model/repository/local_model_catalog_trust_inspector.h"
#include "local_model/repository/local_model_filesystem_activation_proof_store.h"
#include "local_model/repository/test_support/candidate_rig.h"
#include "local_model/repository/test_support/fake_artifact_set_measurer.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Kind = LocalModelArtifactKind;
using testing::readFile;

// Each test gets its own managed root on a fast volume. The fixture keeps one synthetic model set,
// downloader and legacy measurer for both the writable install and the later read-only launch, and
// counts full hashes through the repository's afterFullHash hook.
class ModelStoreEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    fixture_ = testing::ManagedRootFixture::onFastVolume(&reason);
    // Without a fast volume there is no managed root to work in, so the test is skipped with the
    // fixture's reason.
    if (!fixture_) GTEST_SKIP() << reason;
    // The downloader creates its unnamed O_TMPFILE files in the folder above app support.
    downloader_->folder = fixture_->appSupport().parent_path();
    downloader_->serve(models_);
    // Every kind is measured as missing at the older locations, so nothing there takes part in the
    // install.
    for (const auto kind : {Kind::speechRecognition, Kind::voiceActivityDetection, Kind::textPolish}) {
      olderFiles_->result.artifacts[kind] = LocalModelArtifactMeasurement::missing();
    }
  }

  // The components the lifecycle puts together over one storage.
  struct Components {
    std::shared_ptr<LocalModelFilesystemActivationProofStore> proofs;
    std::shared_ptr<LocalModelArtifactRepository> repository;
    std::unique_ptr<LocalModelCatalogTrustInspector> inspector;
  };

  // The proof store, repository and inspector share one storage.
  Components components(std::shared_ptr<LocalModelManagedStorage> storage, LocalModelArtifactRepositoryMode mode) {
    Components made;
    // The proof store takes its share of `storage` here, before the pointer is moved into the
    // configuration further down.
    made.proofs = std::make_shared<LocalModelFilesystemActivationProofStore>(storage);
    LocalModelArtifactRepository::Configuration configuration;
    configuration.rootDirectory = fixture_->root();
    configuration.catalog = models_.catalog;
    configuration.downloader = downloader_;
    configuration.legacyMeasurer = olderFiles_;
    configuration.stateStorage = std::move(storage);
    configuration.mode = mode;
    // The hook captures `this`, so the fixture must outlive every repository it builds.
    configuration.afterFullHash = [this] { ++fullHashes_; };
    made.repository = std::make_shared<LocalModelArtifactRepository>(std::move(configuration));
    made.inspector = std::make_unique<LocalModelCatalogTrustInspector>(models_.catalog, made.repository, made.proofs);
    return made;
  }

  // A live phase of the lifecycle on `generation`.
  struct Phase {
    std::shared_ptr<LocalModelGenerationFence> fence;
    std::shared_ptr<LocalModelOperationHandle> operation;
    explicit Phase(const LocalModelLifecycleGeneration& generation)
        : fence(LocalModelGenerationFence::make(generation)), operation(LocalModelOperationHandle::make(TaskPool::shared(), fence)) {}
  };

  // Each inspection gets its own fence and operation handle, and they live only for the duration
  // of the call.
  static LocalModelTrustEvidence inspect(const Components& c, const LocalModelLifecycleGeneration& generation,
                                         LocalModelTrustSubject subject = LocalModelTrustSubject::selected()) {
    const Phase phase(generation);
    return c.inspector->inspect({}, {std::move(subject), generation, phase.fence, phase.operation});
  }

  // A writable install, as the lifecycle runs it; returns the record it committed.
  LocalModelActivationRecord install(const LocalModelLifecycleGeneration& generation) {
    // The storage is opened writable with a null fault injector, so no faults are injected.
    const auto c = components(LocalModelManagedStorage::open(fixture_->appSupport(), nullptr, FileSystem::standard()),
                              LocalModelArtifactRepositoryMode::writable);
    const Phase advance(generation);
    // The proof store advances to `generation` before any inspection. On a fresh root the
    // inspection then finds no verified artifact set.
    EXPECT_TRUE(c.proofs->advance({}, {generation, advance.fence, advance.operation}));
    const auto current = inspect(c, generation);
    EXPECT_FALSE(current.verifiedArtifactSet);

    // The managed location and the candidate each get a fresh random id, so repeated installs
    // never share a location.
    const LocalModelPreparedCandidate candidate{generation, models_.catalog.fingerprint,
                                                LocalModelArtifactSetLocation::managed(Uuid::random()),
                                                Uuid::random()};
    const Phase prepare(generation);
    c.repository->prepare(
        {}, {candidate, current, testing::installAction(), generation, prepare.fence, prepare.operation});

    // What the worker is started on.
    const auto paths = c.repository->paths({}, LocalModelTrustSubject::candidate(candidate));
    // These checks confirm that the files the worker would be started on hold exactly the
    // synthetic bytes.
    EXPECT_EQ(readFile(paths.speechRecognition), models_.contents.at(Kind::speechRecognition));
    EXPECT_EQ(readFile(paths.voiceActivityDetection), models_.contents.at(Kind::voiceActivityDetection));
    EXPECT_EQ(readFile(paths.textPolish), models_.contents.at(Kind::textPolish));

    const auto verified = inspect(c, generation, LocalModelTrustSubject::candidate(candidate));
    // The candidate's verified set becomes the set the runtime validation vouches for.
    EXPECT_TRUE(hasCompleteVerifiedCatalog(verified));
    // The proof pins the catalog fingerprint and the generation.
    const LocalModelActivationProof proof{models_.catalog.fingerprint, generation, {1, "app-1", "worker-1"}};
    const LocalModelRuntimeValidation validation{LocalModelTrustSubject::candidate(candidate),
                                                 *verified.verifiedArtifactSet, proof, true};
    const Phase commit(generation);
    // The validation is dereferenced without a check, so `make` must accept a validation whose
    // subject is this same candidate.
    c.repository->commit({}, {*LocalModelCandidateRuntimeValidation::make(candidate, validation),
                              testing::installAction(), generation, commit.fence, commit.operation});

    // The recorded evidence is the verified candidate evidence plus the proof, so a later launch
    // can match both.
    LocalModelTrustEvidence evidence = verified;
    evidence.activationProof = proof;
    const LocalModelActivationRecord record{proof, evidence};
    const Phase recording(generation);
    EXPECT_TRUE(c.proofs->compareAndCommit({}, {record, generation, recording.fence, recording.operation}));
    return record;
  }

  std::optional<testing::ManagedRootFixture> fixture_;
  const testing::SyntheticModels models_ = testing::SyntheticModels::make();
  std::shared_ptr<testing::SyntheticModelDownloader> downloader_ = std::make_shared<testing::SyntheticModelDownloader>();
  std::shared_ptr<testing::FakeArtifactSetMeasurer> olderFiles_ = std::make_shared<testing::FakeArtifactSetMeasurer>();
  std::atomic<int> fullHashes_{0};
};

TEST_F(ModelStoreEndToEnd, AReadOnlyLaunchReusesTheProofUntilABlobIsTouched) {
  const LocalModelLifecycleGeneration generation{Uuid::random(), 1};
  const auto installed = install(generation);
  // Failures inside `install` are only EXPECTs, because gtest ASSERTs cannot be used in a function
  // that returns a value. This check stops the test before it uses a record from a failed install.
  ASSERT_FALSE(HasFailure());

  // The same app support is reopened read-only, as a later launch would open it.
  const auto launch = components(LocalModelManagedStorage::openReadOnly(fixture_->appSupport(), FileSystem::standard()),
                                 LocalModelArtifactRepositoryMode::readOnly);
  // The counter is reset because the install itself did full hashes.
  fullHashes_ = 0;
  const auto reused = inspect(launch, generation);
  EXPECT_EQ(fullHashes_.load(), 0) << "an unchanged set is trusted by identity";
  EXPECT_EQ(reused.activationProof, installed.proof);
  EXPECT_EQ(reused.verifiedArtifactSet, installed.evidence.verifiedArtifactSet);

  // A change of status moves the blob's change time even when its bytes stay: what the
  // worker was proved on can no longer be vouched for without hashing.
  const auto speech = installed.evidence.verifiedArtifactSet->artifacts.at(Kind::speechRecognition);
  const auto blob = fixture_->root() / "blobs" / speech.sha256;
  // A status change may leave the change time unchanged when the clock has not moved since
  // verification. Permissions are therefore rewritten until seconds or nanoseconds differ from the
  // recorded identity, giving up after a million tries.
  for (int attempt = 0; attempt < 1'000'000; ++attempt) {
    fs::permissions(blob, fs::perms::owner_read | fs::perms::owner_write);
    struct stat status {};
    ASSERT_EQ(::stat(blob.c_str(), &status), 0);
    // Both fields are compared, because a change within the same second shows only in the
    // nanoseconds.
    if (status.st_ctim.tv_sec != speech.changeTimeSeconds || status.st_ctim.tv_nsec != speech.changeTimeNanoseconds) {
      break;
    }
  }
  const auto touched = inspect(launch, generation);
  // Only the speech blob lost its identity; the other two blobs are still trusted without hashing.
  EXPECT_EQ(fullHashes_.load(), 1) << "only the touched blob is hashed";
  // The proof no longer applies once a blob it was made on has changed identity, even though
  // rehashing shows the same bytes.
  EXPECT_EQ(touched.activationProof, std::nullopt);
  EXPECT_TRUE(hasCompleteVerifiedCatalog(touched)) << "its bytes are still the pinned ones";
}

}  // namespace
}  // namespace murmurel
