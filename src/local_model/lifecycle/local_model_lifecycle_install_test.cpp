// The install as the user runs it, over the real model store on a temporary root: the
// repository, its trust inspection and the activation-proof store, with downloads
// served from memory and a worker that loads the files the repository serves.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/task_pool.h"
#include "base/file_system.h"
#include "base/task.h"
#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/lifecycle/test_support/local_model_lifecycle_test_support.h"
#include "local_model/repository/local_model_artifact_repository.h"
#include "local_model/repository/local_model_catalog_trust_inspector.h"
#include "local_model/repository/local_model_filesystem_activation_proof_store.h"
#include "local_model/repository/test_support/candidate_rig.h"
#include "local_model/repository/test_support/fake_artifact_set_measurer.h"
#include "local_model/repository/test_support/gated_model_downloader.h"
#include "local_model/storage/local_model_state_test_support.h"
#include "testing/test_files.h"
#include "testing/wait_until.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Kind = LocalModelArtifactKind;
using State = LocalModelLifecycleState;

// Loads what the repository serves for the subject, as the worker would, and refuses
// files that are not the pinned models.
class LoadingRuntime final : public LocalModelRuntimeActivating {
 public:
  LoadingRuntime(std::shared_ptr<LocalModelArtifactPathResolving> paths, testing::SyntheticModels models)
      : paths_(std::move(paths)), models_(std::move(models)) {}

  LocalModelRuntimeActivation activate(std::stop_token token,
                                       const LocalModelRuntimeActivationRequest& request) override {
    const LocalModelArtifactPaths paths = paths_->paths(token, request.subject);
    const bool loaded = testing::readFile(paths.speechRecognition) == models_.contents.at(Kind::speechRecognition) &&
                        testing::readFile(paths.voiceActivityDetection) ==
                            models_.contents.at(Kind::voiceActivityDetection) &&
                        testing::readFile(paths.textPolish) == models_.contents.at(Kind::textPolish);
    if (!loaded) {
      throw LocalModelOperationException(LocalModelOperationError::retryable(LocalModelFailureReason::runtimeLoadFailed));
    }
    return LocalModelRuntimeActivation::ready(lifecycleValidationFor(request, true));
  }

 private:
  std::shared_ptr<LocalModelArtifactPathResolving> paths_;
  testing::SyntheticModels models_;
};

class LocalModelLifecycleInstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    fixture_ = testing::ManagedRootFixture::onFastVolume(&reason);
    if (!fixture_) GTEST_SKIP() << reason;
    served_->folder = fixture_->appSupport().parent_path();
    served_->serve(models_);
    for (const auto kind : {Kind::speechRecognition, Kind::voiceActivityDetection, Kind::textPolish}) {
      olderFiles_->result.artifacts[kind] = LocalModelArtifactMeasurement::missing();
    }
    launch();
  }

  // What one launch of the application builds over the root (the earlier launch's
  // engine and store are let go first, as a relaunch does).
  void launch() {
    engine_.reset();
    repository_.reset();
    proofs_.reset();
    // A phase the earlier engine abandoned may still hold the store, and with it the
    // mutation lease, until its work returns; a real relaunch starts after the old
    // process is gone, so wait for the store to be let go.
    const std::weak_ptr<LocalModelManagedStorage> earlier = storage_;
    storage_.reset();
    EXPECT_TRUE(testing::waitUntil([&] { return earlier.expired(); }))
        << "the earlier launch's store was never released";
    storage_ = LocalModelManagedStorage::open(fixture_->appSupport(), nullptr, FileSystem::standard());
    proofs_ = std::make_shared<LocalModelFilesystemActivationProofStore>(storage_);
    LocalModelArtifactRepository::Configuration configuration;
    configuration.rootDirectory = fixture_->root();
    configuration.catalog = models_.catalog;
    configuration.downloader = downloader_;
    configuration.legacyMeasurer = olderFiles_;
    configuration.stateStorage = storage_;
    configuration.mode = LocalModelArtifactRepositoryMode::writable;
    repository_ = std::make_shared<LocalModelArtifactRepository>(std::move(configuration));
    auto inspector = std::make_shared<LocalModelCatalogTrustInspector>(models_.catalog, repository_, proofs_);
    auto runtime = std::make_shared<LoadingRuntime>(repository_, models_);
    engine_ = LocalModelLifecycle::make({.trustInspector = inspector,
                                         .runtime = runtime,
                                         .candidateManager = repository_,
                                         .activationProofStore = proofs_,
                                         .runtimeHandshake = handshake_,
                                         .clock = clock_,
                                         .pool = TaskPool::shared(),
                                         .logger = log_.logger()});
  }

  LocalModelLifecycleSnapshot start() { return engine_->start({}, LocalModelLifecycleStartMode::writable); }

  // A perform on a thread of its own, for a test that holds a download open.
  Task<LocalModelLifecycleSnapshot> performInBackground(const LocalModelLifecycleActionToken& token) {
    auto engine = engine_;
    return Task<LocalModelLifecycleSnapshot>(
        TaskPool::shared(), [engine, token](std::stop_token stop) { return engine->perform(stop, token); });
  }

  // Everything anew over an empty root.
  void freshRoot() {
    engine_.reset();
    repository_.reset();
    proofs_.reset();
    storage_.reset();
    fixture_.reset();
    served_ = std::make_shared<testing::SyntheticModelDownloader>();
    downloader_ = std::make_shared<testing::GatedModelDownloader>(served_);
    SetUp();
  }

  LocalModelArtifactSetLocation selectedLocation() {
    const LocalModelLifecycleGeneration generation{Uuid::random(), 1};
    const auto fence = LocalModelGenerationFence::make(generation);
    return repository_
        ->measure({}, {LocalModelTrustSubject::selected(), models_.catalog, generation, fence,
                       LocalModelOperationHandle::make(TaskPool::shared(), fence), std::nullopt})
        .location;
  }

  // The generation and activation record on disk, read back by a fresh store.
  std::optional<LocalModelActivationRecord> storedRecord() {
    return LocalModelFilesystemActivationProofStore(storage_).loadActivationRecord({});
  }

  std::optional<testing::ManagedRootFixture> fixture_;
  testing::TestLog log_;
  const testing::SyntheticModels models_ = testing::SyntheticModels::make();
  std::shared_ptr<testing::SyntheticModelDownloader> served_ = std::make_shared<testing::SyntheticModelDownloader>();
  std::shared_ptr<testing::GatedModelDownloader> downloader_ = std::make_shared<testing::GatedModelDownloader>(served_);
  std::shared_ptr<testing::FakeArtifactSetMeasurer> olderFiles_ = std::make_shared<testing::FakeArtifactSetMeasurer>();
  const LocalModelRuntimeHandshake handshake_{3, "app-3", "worker-3"};
  std::shared_ptr<LifecycleTestClock> clock_ = std::make_shared<LifecycleTestClock>();
  std::shared_ptr<LocalModelManagedStorage> storage_;
  std::shared_ptr<LocalModelFilesystemActivationProofStore> proofs_;
  std::shared_ptr<LocalModelArtifactRepository> repository_;
  std::shared_ptr<LocalModelLifecycle> engine_;
};

TEST_F(LocalModelLifecycleInstallTest, AnInstallDownloadsVerifiesCommitsAndRecordsTheProof) {
  const auto offered = start();
  ASSERT_EQ(offered.state, State::needsInstall);
  ASSERT_EQ(offered.primaryAction->kind, LocalModelLifecycleActionKind::install);

  // While the last download is open the engine shows repairing and admits nobody.
  downloader_->hold(Kind::textPolish);
  LocalModelLifecycleSnapshot result;
  {
    auto performing = performInBackground(*offered.primaryAction);
    ASSERT_TRUE(downloader_->waitForStart(Kind::textPolish));
    EXPECT_EQ(engine_->snapshot(),
              (LocalModelLifecycleSnapshot{State::repairing, {}, std::nullopt, 1, std::nullopt}));
    EXPECT_EQ(engine_->acquireDictationLease(), nullptr);
    downloader_->release(Kind::textPolish);
    result = performing.get();
  }

  EXPECT_EQ(result, (LocalModelLifecycleSnapshot{State::ready, LocalModelCapabilities::forState(State::ready),
                                                 std::nullopt, 1, std::nullopt}));
  EXPECT_EQ(served_->requests(), (std::vector<Kind>{Kind::speechRecognition, Kind::voiceActivityDetection,
                                                    Kind::textPolish}));
  // On disk: the generation this engine advanced and the proof of its activation, over
  // the committed set, whose files are the pinned models.
  EXPECT_TRUE(fs::exists(fixture_->active(LocalModelManagedStateFile::generation)));
  EXPECT_TRUE(fs::exists(fixture_->active(LocalModelManagedStateFile::activationProof)));
  const auto record = storedRecord();
  ASSERT_TRUE(record);
  const LocalModelLifecycleGeneration generation{engine_->lifecycleID(), 1};
  EXPECT_EQ(record->proof, (LocalModelActivationProof{models_.catalog.fingerprint, generation, handshake_}));
  ASSERT_TRUE(record->evidence.verifiedArtifactSet);
  EXPECT_EQ(record->evidence.verifiedArtifactSet->location.kind(), LocalModelArtifactSetLocation::Kind::managed);
  const auto paths = repository_->paths({}, LocalModelTrustSubject::selected());
  EXPECT_EQ(testing::readFile(paths.textPolish), models_.contents.at(Kind::textPolish));
  EXPECT_NE(engine_->acquireDictationLease(), nullptr);

  // The token was used up by the first perform.
  EXPECT_EQ(engine_->perform({}, *offered.primaryAction), result);
  EXPECT_EQ(served_->requests().size(), 3u);

  // The next launch finds the set installed and its proof current after the advance.
  launch();
  EXPECT_EQ(start().state, State::ready);
  EXPECT_EQ(served_->requests().size(), 3u);
}

// Downloads that do not bring the pinned file fail the action; the selected set is
// untouched, and the next action downloads only what was not verified yet.
TEST_F(LocalModelLifecycleInstallTest, BadDownloadsFailTheActionAndTheNextOneReusesWhatWasVerified) {
  const std::string& polish = models_.contents.at(Kind::textPolish);
  std::string flipped = polish;
  flipped[flipped.size() / 2] = static_cast<char>(flipped[flipped.size() / 2] ^ 0x5a);
  struct Case {
    const char* name;
    std::string served;
  };
  for (const Case& c : {Case{"wrong bytes", flipped}, Case{"short bytes", polish.substr(0, polish.size() - 1)},
                        Case{"too many bytes", polish + "x"}}) {
    SCOPED_TRACE(c.name);
    if (::testing::Test::HasFatalFailure()) return;
    freshRoot();
    // Every download of the polish model brings the bad bytes, the importer's retries
    // included.
    for (int i = 0; i < kLocalModelDownloadAttempts; ++i) served_->lies[Kind::textPolish].push_back(c.served);
    const auto offered = start();
    const auto failed = engine_->perform({}, *offered.primaryAction);

    EXPECT_EQ(failed.state, State::blocked);
    ASSERT_TRUE(failed.failure);
    EXPECT_EQ(failed.failure->component, LocalModelFailureComponent::acquisition);
    EXPECT_EQ(failed.failure->reason, LocalModelFailureReason::unexpectedAdapterFailure);
    ASSERT_TRUE(failed.primaryAction);
    EXPECT_EQ(failed.primaryAction->kind, LocalModelLifecycleActionKind::resume);
    EXPECT_FALSE(storedRecord()) << "no activation was recorded";
    EXPECT_EQ(selectedLocation(), LocalModelArtifactSetLocation::legacy()) << "nothing was committed";

    const auto resumed = engine_->perform({}, *failed.primaryAction);
    EXPECT_EQ(resumed.state, State::ready);
    const auto requests = served_->requests();
    EXPECT_EQ(std::count(requests.begin(), requests.end(), Kind::speechRecognition), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), Kind::voiceActivityDetection), 1);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), Kind::textPolish), kLocalModelDownloadAttempts + 1);
  }
}

TEST_F(LocalModelLifecycleInstallTest, ADownloadThatStallsPastItsDeadlineNeedsARelaunchThatResumes) {
  const auto offered = start();
  downloader_->stall(Kind::voiceActivityDetection);
  LocalModelLifecycleSnapshot stalled;
  {
    // The running action holds the engine (and through it the store) until it is gone.
    auto performing = performInBackground(*offered.primaryAction);
    ASSERT_TRUE(downloader_->waitForStart(Kind::voiceActivityDetection));
    // Only the prepare's own deadline (13 hours) is armed on the clock now.
    ASSERT_TRUE(clock_->waitForArmed(LocalModelLifecycleDeadlines::production().acquisition));
    clock_->advance(LocalModelLifecycleDeadlines::production().acquisition);
    stalled = performing.get();
  }

  EXPECT_EQ(stalled.state, State::needsRelaunch);
  EXPECT_EQ(stalled.failure, lifecycleFailureOf(LocalModelFailureComponent::acquisition,
                                                LocalModelFailureDisposition::needsRelaunch,
                                                LocalModelFailureReason::operationTimedOut));
  EXPECT_FALSE(storedRecord());

  // After the relaunch the interrupted install is offered as a resume; the speech model
  // verified before the stall is not downloaded again.
  downloader_->unstall(Kind::voiceActivityDetection);
  launch();
  const auto reopened = start();
  ASSERT_EQ(reopened.state, State::needsRepair);
  ASSERT_EQ(reopened.primaryAction->kind, LocalModelLifecycleActionKind::resume);
  EXPECT_EQ(engine_->perform({}, *reopened.primaryAction).state, State::ready);
  EXPECT_EQ(served_->requests(), (std::vector<Kind>{Kind::speechRecognition, Kind::voiceActivityDetection,
                                                    Kind::textPolish}))
      << "the stalled download never reached the served bytes; speech was reused";
}

}  // namespace
}  // namespace murmurel
