// A migration of the older repository layout killed between its two writes, in a
// process of its own: the next writable measurement must finish the retirement from the
// record that the first write left, without taking the older files over a second time.

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "local_model/repository/local_model_artifact_repository.h"
#include "local_model/repository/test_support/fake_artifact_set_measurer.h"
#include "local_model/repository/test_support/fake_pinned_artifact_downloader.h"
#include "local_model/repository/test_support/repository_fixture.h"
#include "local_model/storage/local_model_state_test_support.h"
#include "local_model/storage/local_model_storage_process_test_support.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

TEST(ArtifactRepositoryProcess, AMigrationKilledAfterItsFirstWriteIsFinishedByTheNextRun) {
  std::string reason;
  auto fixture = testing::ManagedRootFixture::onFastVolume(&reason);
  if (!fixture) GTEST_SKIP() << reason;
  fixture->build();
  const auto world = testing::RepositoryWorld::make();
  const fs::path root = fixture->root();
  const fs::path home = fixture->appSupport().parent_path() / "home";
  for (const auto& artifact : world.catalog.artifacts) world.publishBlob(root, artifact.kind);
  const auto oldActive = world.recordedManifest(Uuid::random(), world.catalog.fingerprint);
  const LocalModelPendingCandidate oldPending{1, Uuid::random(), world.catalog.fingerprint, {}};
  testing::writeLegacyLayout(root, oldActive, oldPending);
  const std::string layout = testing::legacyNamesIn(root);

  {
    testing::ProbeProcess probe(
        {MURMUREL_LOCAL_MODEL_ARTIFACT_REPOSITORY_PROBE, fixture->appSupport().string(), home.string()});
    ASSERT_EQ(probe.readLine(), "reached");
    ASSERT_TRUE(probe.killAndReap());
  }

  // The kill released the lease. Write 1 is what a fresh open reads; nothing was retired.
  const auto storage = LocalModelManagedStorage::open(fixture->appSupport(), nullptr, FileSystem::standard());
  const auto recorded = LocalModelArtifactRepositoryStateStore(storage).loadIfPresent();
  ASSERT_TRUE(recorded);
  ASSERT_TRUE(recorded->legacyRetirement);
  EXPECT_EQ(recorded->pending, oldPending);
  EXPECT_EQ(recorded->active, world.manifestOfBlobs(root, oldActive.generationID));
  EXPECT_EQ(testing::legacyNamesIn(root), layout);

  LocalModelArtifactRepository::Configuration configuration;
  configuration.rootDirectory = root;
  configuration.legacyArtifactURLs = world.legacyURLs(home);
  configuration.catalog = world.catalog;
  configuration.downloader = std::make_shared<testing::FakePinnedArtifactDownloader>();
  configuration.legacyMeasurer = std::make_shared<testing::FakeArtifactSetMeasurer>();
  configuration.stateStorage = storage;
  configuration.mode = LocalModelArtifactRepositoryMode::writable;
  int hashes = 0;
  configuration.afterFullHash = [&] { ++hashes; };
  LocalModelArtifactRepository repository(std::move(configuration));
  const testing::LiveOperation live;
  const auto measurement = repository.measure({}, {LocalModelTrustSubject::selected(), world.catalog,
                                                   live.fence->generation(), live.fence, live.handle, std::nullopt});

  auto finished = *recorded;
  finished.legacyRetirement.reset();
  EXPECT_EQ(LocalModelArtifactRepositoryStateStore(storage).loadIfPresent(), finished);
  EXPECT_EQ(testing::legacyNamesIn(root), "none");
  // The blobs were verified by the first run; finishing the retirement hashes nothing.
  EXPECT_EQ(hashes, 0);
  EXPECT_EQ(measurement.location, LocalModelArtifactSetLocation::managed(oldActive.generationID));
  EXPECT_EQ(measurement.recoveryIntent, LocalModelRecoveryIntent::resume);
}

}  // namespace
}  // namespace murmurel
