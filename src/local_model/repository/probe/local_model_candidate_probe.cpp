// Prepares a candidate generation of the synthetic test models in a process of its own
// and stops inside the download of the second model, so that a test can kill it there.
//
//   local_model_candidate_probe <app-support folder> <download folder>
//
// Prints "prepared <candidate id>" when the preparation starts and "downloading vad"
// when the voice-activity model's download begins; then waits for ever. Should the
// preparation end instead, it prints "finished".

#include <unistd.h>

#include <iostream>
#include <memory>

#include "base/file_system.h"
#include "local_model/repository/local_model_artifact_repository.h"
#include "local_model/repository/test_support/candidate_rig.h"
#include "local_model/repository/test_support/fake_artifact_set_measurer.h"
#include "local_model/storage/local_model_managed_storage.h"

int main(int argc, char** argv) {
  using namespace murmurel;
  namespace testing = murmurel::testing;
  if (argc != 3) {
    std::cerr << "usage: local_model_candidate_probe <app-support> <download folder>\n";
    return 2;
  }
  const auto models = testing::SyntheticModels::make();
  auto downloader = std::make_shared<testing::SyntheticModelDownloader>();
  downloader->folder = argv[2];
  downloader->serve(models);
  downloader->beforeDownload = [](const LocalModelPinnedArtifact& artifact) {
    if (artifact.kind != LocalModelArtifactKind::voiceActivityDetection) return;
    std::cout << "downloading vad" << std::endl;
    for (;;) ::pause();
  };
  auto olderFiles = std::make_shared<testing::FakeArtifactSetMeasurer>();

  LocalModelArtifactRepository::Configuration configuration;
  configuration.rootDirectory = std::filesystem::path(argv[1]) / "LocalModelsV1";
  configuration.catalog = models.catalog;
  configuration.downloader = downloader;
  configuration.legacyMeasurer = olderFiles;
  configuration.mode = LocalModelArtifactRepositoryMode::writable;
  configuration.stateStorage = LocalModelManagedStorage::open(
      argv[1], std::make_shared<LocalModelStorageFaultInjector>(), FileSystem::standard());
  LocalModelArtifactRepository repository(std::move(configuration));

  const auto candidate = testing::candidateOf(models.catalog);
  std::cout << "prepared " << candidate.managedLocation.generationID()->toString() << std::endl;
  repository.prepare({}, testing::prepareRequest(candidate));
  std::cout << "finished" << std::endl;
  return 0;
}
