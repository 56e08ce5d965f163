// Measures the selected model set with a writable repository in a process of its own and
// stops right before the older layout's files would be retired, so that a test can kill
// it there: the migration's first write is durable, its retirement has not begun.
//
//   local_model_artifact_repository_probe <app-support folder> <home folder>
//
// The repository opens the managed root itself (taking the mutation lease) over the
// catalog of the repository tests. When it reaches the retirement it prints "reached" on
// stdout and waits there for ever; should the measurement end without getting there, it
// prints "finished " and its outcome.

#include <unistd.h>

#include <filesystem>
#include <iostream>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/file_system.h"
#include "local_model/repository/local_model_artifact_repository.h"
#include "local_model/repository/test_support/repository_fixture.h"
#include "local_model/storage/local_model_managed_storage.h"

namespace {

using namespace murmurel;

class NoDownloads final : public LocalModelPinnedArtifactDownloading {
 public:
  LocalModelOwnedDownloadedFile download(std::stop_token, const LocalModelPinnedArtifact&, const Progress&) override {
    throw std::logic_error("a measurement downloads nothing");
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::cerr << "usage: local_model_artifact_repository_probe <app-support> <home>\n";
    return 2;
  }
  const std::filesystem::path appSupport = argv[1];
  const auto world = murmurel::testing::RepositoryWorld::make();

  LocalModelArtifactRepository::Configuration configuration;
  configuration.rootDirectory = appSupport / "LocalModelsV1";
  configuration.legacyArtifactURLs = world.legacyURLs(argv[2]);
  configuration.catalog = world.catalog;
  configuration.downloader = std::make_shared<NoDownloads>();
  configuration.mode = LocalModelArtifactRepositoryMode::writable;
  configuration.beforeLegacyRetirement = [] {
    std::cout << "reached" << std::endl;
    while (true) ::pause();
  };

  std::string outcome = "ok";
  try {
    configuration.stateStorage = murmurel::LocalModelManagedStorage::open(
        appSupport, std::make_shared<murmurel::LocalModelStorageFaultInjector>(), murmurel::FileSystem::standard());
    LocalModelArtifactRepository repository(std::move(configuration));
    const murmurel::testing::LiveOperation live;
    (void)repository.measure({}, {LocalModelTrustSubject::selected(), world.catalog, live.fence->generation(),
                                  live.fence, live.handle, std::nullopt});
  } catch (const std::exception& error) {
    outcome = error.what();
  }
  std::cout << "finished " << outcome << std::endl;
  return 0;
}
