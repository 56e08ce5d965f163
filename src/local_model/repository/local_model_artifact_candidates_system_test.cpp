// A preparation killed during its second download, in a process of its own: the blob it
// published and its pending record survive, the next preparation reuses the blob, and
// after an abandon the store still reports the interrupted install as resumable.

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/task_pool.h"
#include "base/file_system.h"
#include "local_model/repository/local_model_artifact_repository.h"
#include "local_model/repository/local_model_catalog_trust_inspector.h"
#include "local_model/repository/local_model_filesystem_activation_proof_store.h"
#include "local_model/repository/test_support/candidate_rig.h"
#include "local_model/repository/test_support/fake_artifact_set_measurer.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "testing/child_process.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Kind = LocalModelArtifactKind;

// Test. The probe is a separate process working on the same app-support folder. It prints the
// candidate it prepared and then a line before each download. Killing it right after "downloading
// vad" stops it while its second download is in flight, once the speech blob has been published.
TEST(CandidatePreparationKilled, TheNextPreparationReusesWhatTheKilledOnePublished) {
  std::string reason;
  auto fixture = testing::ManagedRootFixture::onFastVolume(&reason);
  // When the fixture cannot be built, the test is skipped with the reason the fixture reported
  // rather than failed.
  if (!fixture) GTEST_SKIP() << reason;
  const auto models = testing::SyntheticModels::make();

  testing::ChildProcess probe({MURMUREL_LOCAL_MODEL_CANDIDATE_PROBE, fixture->appSupport().string(),
                               fixture->appSupport().parent_path().string()});
  // The probe's first line is "prepared " followed by the candidate UUID; substr(9) removes
  // exactly that nine-character prefix before parsing.
  const auto prepared = probe.readLine();
  ASSERT_TRUE(prepared.starts_with("prepared ")) << prepared;
  const auto killedCandidate = Uuid::parse(prepared.substr(9));
  ASSERT_TRUE(killedCandidate);
  ASSERT_EQ(probe.readLine(), "downloading vad");
  const int status = probe.killAndWait();
  // Only a SIGKILL proves the probe was cut off. A normal exit or another signal would mean it
  // finished or failed on its own, so nothing here would test recovery.
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);

  // The lease died with the process: this one may write now.
  auto downloader = std::make_shared<testing::SyntheticModelDownloader>();
  downloader->folder = fixture->appSupport().parent_path();
  downloader->serve(models);
  // Every older-file kind measures as missing, so nothing can be taken over from a legacy
  // location. Any reuse seen below must come from the blob the killed process published.
  auto olderFiles = std::make_shared<testing::FakeArtifactSetMeasurer>();
  for (const auto kind : {Kind::speechRecognition, Kind::voiceActivityDetection, Kind::textPolish}) {
    olderFiles->result.artifacts[kind] = LocalModelArtifactMeasurement::missing();
  }
  LocalModelArtifactRepository::Configuration configuration;
  configuration.rootDirectory = fixture->root();
  configuration.catalog = models.catalog;
  configuration.downloader = downloader;
  configuration.legacyMeasurer = olderFiles;
  configuration.mode = LocalModelArtifactRepositoryMode::writable;
  configuration.stateStorage = LocalModelManagedStorage::open(
      fixture->root().parent_path(), std::make_shared<LocalModelStorageFaultInjector>(), FileSystem::standard());
  auto repository = std::make_shared<LocalModelArtifactRepository>(std::move(configuration));

  // State is read before this repository prepares anything, so it shows exactly what the killed
  // process left: its pending record and a single published blob.
  const auto killedState = LocalModelArtifactRepositoryStateStore(repository->storage()).load();
  ASSERT_TRUE(killedState.pending);
  EXPECT_EQ(killedState.pending->generationID, *killedCandidate);
  EXPECT_EQ(testing::namesIn(fixture->root() / "blobs"),
            std::vector<std::string>{LocalModelManagedArtifactStore::finalName(*models.catalog.artifact(Kind::speechRecognition))});

  const auto candidate = testing::candidateOf(models.catalog);
  repository->prepare({}, testing::prepareRequest(candidate));
  // Only the two kinds the probe had not finished are requested.
  EXPECT_EQ(downloader->requests(), (std::vector<Kind>{Kind::voiceActivityDetection, Kind::textPolish}))
      << "the speech model published before the kill is reused";

  repository->abandon({}, testing::abandonRequest(candidate));
  const auto abandoned = LocalModelArtifactRepositoryStateStore(repository->storage()).load();
  ASSERT_TRUE(abandoned.pending) << "abandon leaves the pending record";
  // The pending record now names this run's candidate, not the killed one.
  EXPECT_EQ(abandoned.pending->generationID, *candidate.managedLocation.generationID());
  EXPECT_FALSE(abandoned.active);

  // What the lifecycle sees: an interrupted install to resume.
  LocalModelCatalogTrustInspector inspector(
      models.catalog, repository,
      std::make_shared<LocalModelFilesystemActivationProofStore>(repository->storage()));
  // A fresh generation and a fence built from it give the inspector a live phase to inspect under.
  const LocalModelLifecycleGeneration generation{Uuid::random(), 2};
  const auto fence = LocalModelGenerationFence::make(generation);
  const auto evidence = inspector.inspect(
      {}, {LocalModelTrustSubject::selected(), generation, fence, LocalModelOperationHandle::make(TaskPool::shared(), fence)});
  // A pending record with no active generation is what the inspector reports as resumable.
  EXPECT_EQ(evidence.recoveryIntent, LocalModelRecoveryIntent::resume);
}

}  // namespace
}  // namespace murmurel
