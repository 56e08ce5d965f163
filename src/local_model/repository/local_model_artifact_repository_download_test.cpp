// The repository while a prepare waits for a download: measurements and serving paths
// are answered, and the prepare goes on where it was once the download ends.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "base/file_system.h"
#include "base/task.h"
#include "local_model/repository/local_model_artifact_repository.h"
#include "local_model/repository/test_support/candidate_rig.h"
#include "local_model/repository/test_support/fake_artifact_set_measurer.h"
#include "local_model/repository/test_support/gated_model_downloader.h"
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_state_test_support.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

using Kind = LocalModelArtifactKind;

// Each test gets a managed root, synthetic models whose downloads can be held per kind, and an
// older-file measurer that reports every kind missing.
class ArtifactRepositoryDuringDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    fixture_ = testing::ManagedRootFixture::onFastVolume(&reason);
    // onFastVolume gives no root when none is available and says why, so the test is skipped.
    if (!fixture_) GTEST_SKIP() << reason;
    served_->folder = fixture_->appSupport().parent_path();
    served_->serve(models_);
    // With no active generation the selected set is this measurer's answer, so what it reports
    // here is what measure(selected) returns.
    for (const auto kind : {Kind::speechRecognition, Kind::voiceActivityDetection, Kind::textPolish}) {
      olderFiles_->result.artifacts[kind] = LocalModelArtifactMeasurement::missing();
    }
    LocalModelArtifactRepository::Configuration configuration;
    configuration.rootDirectory = fixture_->root();
    configuration.catalog = models_.catalog;
    // The standard older locations under a "home" folder; since legacyMeasurer is given, they only
    // serve as the selected paths while no generation is active.
    for (const auto& artifact : models_.catalog.artifacts) {
      olderURLs_[artifact.kind] =
          LocalModelLegacyArtifactSetMeasurer::legacyURL(fixture_->appSupport().parent_path() / "home", artifact.kind);
    }
    configuration.legacyArtifactURLs = olderURLs_;
    configuration.downloader = downloader_;
    configuration.legacyMeasurer = olderFiles_;
    configuration.stateStorage = LocalModelManagedStorage::open(fixture_->appSupport(), nullptr, FileSystem::standard());
    configuration.mode = LocalModelArtifactRepositoryMode::writable;
    repository_ = std::make_shared<LocalModelArtifactRepository>(std::move(configuration));
  }

  // Each call uses a new LivePhase, so its operation handle is live and its fence valid, as
  // measure requires; the last request field is left empty.
  LocalModelArtifactSetMeasurement measure(const LocalModelTrustSubject& subject) {
    const testing::LivePhase phase;
    return repository_->measure(
        {}, {subject, models_.catalog, phase.generation, phase.fence, phase.operation, std::nullopt});
  }

  // Optional because SetUp can skip before a root exists.
  std::optional<testing::ManagedRootFixture> fixture_;
  const testing::SyntheticModels models_ = testing::SyntheticModels::make();
  std::shared_ptr<testing::SyntheticModelDownloader> served_ = std::make_shared<testing::SyntheticModelDownloader>();
  // Wraps served_, so held kinds wait while the others download at once.
  std::shared_ptr<testing::GatedModelDownloader> downloader_ = std::make_shared<testing::GatedModelDownloader>(served_);
  std::shared_ptr<testing::FakeArtifactSetMeasurer> olderFiles_ = std::make_shared<testing::FakeArtifactSetMeasurer>();
  std::map<Kind, std::filesystem::path> olderURLs_;
  // Shared so the prepare task can keep its own copy.
  std::shared_ptr<LocalModelArtifactRepository> repository_;
};

TEST_F(ArtifactRepositoryDuringDownload, MeasureAndPathsAnswerWhileAPrepareWaitsForADownload) {
  const LocalModelPreparedCandidate candidate = testing::candidateOf(models_.catalog);
  const auto request = testing::prepareRequest(candidate);
  // The last of the three downloads is held open: the other two are published by then.
  downloader_->hold(Kind::textPolish);
  auto repository = repository_;
  // Prepare runs on a pool thread so this thread can measure while it is paused.
  Task<LocalModelPreparedCandidate> preparing(
      TaskPool::shared(), [repository, request](std::stop_token token) { return repository->prepare(token, request); });
  // By now the prepare has released actorLock_ around this download; if it had not, the
  // measurement below would block.
  ASSERT_TRUE(downloader_->waitForStart(Kind::textPolish));

  // The selected set is still the older files, and the recorded candidate shows as
  // unfinished work. Bounded, so that a repository holding its lock through the
  // download fails the test instead of hanging it.
  auto answering = std::async(std::launch::async, [this] { return measure(LocalModelTrustSubject::selected()); });
  const bool answered = answering.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  // On timeout the held download is let go first, so the prepare task can end before the assertion
  // fails.
  if (!answered) downloader_->release(Kind::textPolish);
  ASSERT_TRUE(answered) << "measure waited for the download";
  const auto selected = answering.get();
  EXPECT_EQ(selected.location, LocalModelArtifactSetLocation::legacy());
  EXPECT_EQ(selected.recoveryIntent, LocalModelRecoveryIntent::resume);
  // No generation is active yet, so the selected paths are the older locations.
  EXPECT_EQ(repository_->paths({}, LocalModelTrustSubject::selected()).speechRecognition,
            olderURLs_.at(Kind::speechRecognition));
  // Not prepared until the prepare ends.
  EXPECT_THROW(measure(LocalModelTrustSubject::candidate(candidate)), LocalModelArtifactRepositoryException);

  downloader_->release(Kind::textPolish);
  // Once released, the prepare continues and returns the same candidate.
  EXPECT_EQ(preparing.get(), candidate);
  // Now the prepared manifest is recorded, so the candidate measures at its managed location
  // instead of throwing.
  const auto staged = measure(LocalModelTrustSubject::candidate(candidate));
  EXPECT_EQ(staged.location, candidate.managedLocation);
  const auto paths = repository_->paths({}, LocalModelTrustSubject::candidate(candidate));
  // Both the held download and one finished before the pause are in the candidate's blobs.
  EXPECT_EQ(testing::readFile(paths.textPolish), models_.contents.at(Kind::textPolish));
  EXPECT_EQ(testing::readFile(paths.speechRecognition), models_.contents.at(Kind::speechRecognition));
}

}  // namespace
}  // namespace murmurel
