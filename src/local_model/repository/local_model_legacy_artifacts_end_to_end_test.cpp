// Model files a user already has, put where older versions kept them: the repository
// measures them there, a writable install imports them into the managed store without
// downloading anything, and the commit's clean-up removes them once the worker runs the
// managed copies.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "base/task_pool.h"
#include "base/clock.h"
#include "base/file_system.h"
#include "local_model/repository/local_model_artifact_repository.h"
#include "local_model/repository/local_model_catalog_trust_inspector.h"
#include "local_model/repository/local_model_filesystem_activation_proof_store.h"
#include "local_model/repository/test_support/candidate_rig.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Kind = LocalModelArtifactKind;

class OlderModelFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    fixture_ = testing::ManagedRootFixture::onFastVolume(&reason);
    if (!fixture_) GTEST_SKIP() << reason;
    // The downloader works in the folder above app support, the same parent that holds the "home"
    // where the older locations are placed.
    downloader_->folder = fixture_->appSupport().parent_path();
    downloader_->serve(models_);
    folders_ = LocalModelLegacyFolders::standard(fixture_->appSupport().parent_path() / "home");
    // A fresh home has none of the older folders, so each one is created before its file is
    // written with the synthetic model's exact contents, owner-only.
    for (const auto& [kind, url] : legacyArtifactURLs(folders_)) {
      fs::create_directories(url.parent_path());
      testing::writeFile(url, models_.contents.at(kind), 0600);
    }
  }

  // generation is declared first, so the fence and operation defaults can read it: members are
  // initialized in declaration order. Each Phase makes a new fence and operation for one
  // repository call.
  struct Phase {
    LocalModelLifecycleGeneration generation;
    std::shared_ptr<LocalModelGenerationFence> fence = LocalModelGenerationFence::make(generation);
    std::shared_ptr<LocalModelOperationHandle> operation = LocalModelOperationHandle::make(TaskPool::shared(), fence);
  };

  // A writable repository over the older locations, with no measurer and no cleaner: it
  // makes its own.
  std::shared_ptr<LocalModelArtifactRepository> writableRepository(std::shared_ptr<LocalModelManagedStorage> storage) {
    LocalModelArtifactRepository::Configuration configuration;
    configuration.rootDirectory = fixture_->root();
    configuration.legacyArtifactURLs = legacyArtifactURLs(folders_);
    configuration.catalog = models_.catalog;
    configuration.downloader = downloader_;
    configuration.stateStorage = std::move(storage);
    configuration.mode = LocalModelArtifactRepositoryMode::writable;
    return std::make_shared<LocalModelArtifactRepository>(std::move(configuration));
  }

  // Prepares and commits a candidate from what the selected set's inspection found, the
  // worker activated on the candidate; returns that inspection.
  LocalModelTrustEvidence installFrom(const std::shared_ptr<LocalModelArtifactRepository>& repository) {
    const LocalModelLifecycleGeneration generation{Uuid::random(), 1};
    // This inspector keeps its proofs in the repository's own storage, so the candidate inspection
    // below can see what prepare and commit record there.
    LocalModelCatalogTrustInspector inspector(
        models_.catalog, repository, std::make_shared<LocalModelFilesystemActivationProofStore>(repository->storage()));
    const auto inspect = [&](LocalModelTrustSubject subject) {
      const Phase phase{generation};
      return inspector.inspect({}, {std::move(subject), generation, phase.fence, phase.operation});
    };
    // The selected set's inspection records which kinds were found at the older locations. prepare
    // receives it as the evidence to import from, and installFrom returns it to the caller.
    const auto selected = inspect(LocalModelTrustSubject::selected());
    const LocalModelPreparedCandidate candidate{generation, models_.catalog.fingerprint,
                                                LocalModelArtifactSetLocation::managed(Uuid::random()), Uuid::random()};
    {
      const Phase phase{generation};
      repository->prepare({}, {candidate, selected, testing::installAction(), generation, phase.fence, phase.operation});
    }
    const auto verified = inspect(LocalModelTrustSubject::candidate(candidate));
    EXPECT_TRUE(hasCompleteVerifiedCatalog(verified));
    // Without a verified set there is nothing to build a runtime validation from, so no commit
    // happens; the expectation above has already recorded the failure.
    if (!verified.verifiedArtifactSet) return selected;
    const LocalModelRuntimeValidation validation{LocalModelTrustSubject::candidate(candidate),
                                                 *verified.verifiedArtifactSet,
                                                 {models_.catalog.fingerprint, generation, {1, "app-1", "worker-1"}},
                                                 true};
    const Phase phase{generation};
    repository->commit({}, {*LocalModelCandidateRuntimeValidation::make(candidate, validation),
                           testing::installAction(), generation, phase.fence, phase.operation});
    return selected;
  }

  std::optional<testing::ManagedRootFixture> fixture_;
  const testing::SyntheticModels models_ = testing::SyntheticModels::make();
  std::shared_ptr<testing::SyntheticModelDownloader> downloader_ = std::make_shared<testing::SyntheticModelDownloader>();
  LocalModelLegacyFolders folders_;
};

TEST_F(OlderModelFiles, AreImportedWithoutADownloadAndRemovedAfterTheCommit) {
  const LocalModelLifecycleGeneration generation{Uuid::random(), 1};
  // A single storage backs both the proof store and the repository, so the inspector's proofs and
  // the repository's state live in one place.
  const auto storage = LocalModelManagedStorage::open(fixture_->appSupport(), nullptr, FileSystem::standard());
  const auto proofs = std::make_shared<LocalModelFilesystemActivationProofStore>(storage);
  const auto repository = writableRepository(storage);
  LocalModelCatalogTrustInspector inspector(models_.catalog, repository, proofs);
  const auto inspect = [&](LocalModelTrustSubject subject) {
    const Phase phase{generation};
    return inspector.inspect({}, {std::move(subject), generation, phase.fence, phase.operation});
  };

  const auto atOlderLocations = inspect(LocalModelTrustSubject::selected());
  ASSERT_TRUE(hasCompleteVerifiedCatalog(atOlderLocations));
  EXPECT_EQ(atOlderLocations.artifactSetLocation, LocalModelArtifactSetLocation::legacy());
  // Before any import, the selected set resolves straight to the files at the older locations.
  EXPECT_EQ(repository->paths({}, LocalModelTrustSubject::selected()).textPolish,
            legacyArtifactURL(folders_, Kind::textPolish));

  const LocalModelPreparedCandidate candidate{generation, models_.catalog.fingerprint,
                                              LocalModelArtifactSetLocation::managed(Uuid::random()), Uuid::random()};
  {
    const Phase phase{generation};
    repository->prepare({}, {candidate, atOlderLocations, testing::installAction(), generation, phase.fence,
                             phase.operation});
  }
  // prepare imported the older files into the candidate's managed location without downloading;
  // the next line checks the candidate's copy has the model's contents.
  EXPECT_TRUE(downloader_->requests().empty()) << "nothing was downloaded";
  const auto paths = repository->paths({}, LocalModelTrustSubject::candidate(candidate));
  EXPECT_EQ(testing::readFile(paths.textPolish), models_.contents.at(Kind::textPolish));
  for (const auto& [kind, url] : legacyArtifactURLs(folders_)) {
    EXPECT_TRUE(fs::exists(url)) << "the older files stay until the worker runs the managed copies";
  }

  const auto verified = inspect(LocalModelTrustSubject::candidate(candidate));
  ASSERT_TRUE(hasCompleteVerifiedCatalog(verified));
  const LocalModelRuntimeValidation validation{LocalModelTrustSubject::candidate(candidate),
                                               *verified.verifiedArtifactSet,
                                               {models_.catalog.fingerprint, generation, {1, "app-1", "worker-1"}},
                                               true};
  {
    const Phase phase{generation};
    repository->commit({}, {*LocalModelCandidateRuntimeValidation::make(candidate, validation),
                            testing::installAction(), generation, phase.fence, phase.operation});
  }
  for (const auto& [kind, url] : legacyArtifactURLs(folders_)) {
    SCOPED_TRACE(url.string());
    EXPECT_FALSE(fs::exists(url));
    // The commit removes only the imported files and keeps the folders that held them.
    EXPECT_TRUE(fs::is_directory(url.parent_path()));
  }
  // After the commit, the selected set reads the managed copy, which still has the original
  // contents.
  EXPECT_EQ(testing::readFile(repository->paths({}, LocalModelTrustSubject::selected()).speechRecognition),
            models_.contents.at(Kind::speechRecognition));
  EXPECT_TRUE(downloader_->requests().empty());
}

TEST_F(OlderModelFiles, OnlyTheFilesThatWereImportedAreRemoved) {
  const auto urls = legacyArtifactURLs(folders_);
  // One kind is deleted and another is replaced by an empty file, leaving only speechRecognition
  // intact at its older location.
  fs::remove(urls.at(Kind::voiceActivityDetection));
  testing::writeFile(urls.at(Kind::textPolish), "", 0600);
  const auto repository = writableRepository(LocalModelManagedStorage::open(fixture_->appSupport(), nullptr, FileSystem::standard()));

  const auto found = installFrom(repository);
  EXPECT_EQ(found.artifacts.at(Kind::speechRecognition), LocalModelArtifactEvidence::verified);
  EXPECT_EQ(found.artifacts.at(Kind::voiceActivityDetection), LocalModelArtifactEvidence::missing);
  EXPECT_EQ(found.artifacts.at(Kind::textPolish), LocalModelArtifactEvidence::invalid);
  // Only the kinds not found intact are downloaded, in this order: the missing one and the invalid
  // one.
  EXPECT_EQ(downloader_->requests(), (std::vector<Kind>{Kind::voiceActivityDetection, Kind::textPolish}));
  EXPECT_FALSE(fs::exists(urls.at(Kind::speechRecognition))) << "imported, verified, then removed";
  // The empty file was never verified or imported, so the clean-up leaves it where it was.
  EXPECT_EQ(testing::readFile(urls.at(Kind::textPolish)), "") << "never verified, so never removed";
}

}  // namespace
}  // namespace murmurel
