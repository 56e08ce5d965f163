// The production pins against a real file: the voice-activity model in the test data is
// byte for byte the pinned file, so the repository's import of a download must accept it
// under its production pin, and must refuse the same bytes with one of them changed.

#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/file_system.h"
#include "local_model/repository/local_model_artifact_importer.h"
#include "local_model/repository/test_support/fake_pinned_artifact_downloader.h"
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_artifact_store_test_support.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"
#include "testing/testdata.h"

namespace murmurel {
namespace {

std::string contentOf(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

TEST(LocalModelProductionPinsTest, TheRealVoiceActivityFileVerifiesAgainstItsPin) {
  const auto file = testing::testdataFile("for-tests-silero-v5.1.2-ggml.bin");
  if (!file) GTEST_SKIP() << "for-tests-silero-v5.1.2-ggml.bin not found under MURMUREL_TESTDATA_DIR";
  std::string reason;
  const auto blobFolder = [&reason] {
    auto folder = testing::BlobFolder::on(testing::StorageVolume::ext4, &reason);
    if (!folder) folder = testing::BlobFolder::on(testing::StorageVolume::tmpfs, &reason);
    return folder;
  };
  const auto folder = blobFolder();
  if (!folder) GTEST_SKIP() << reason;

  const auto& catalog = LocalModelPinnedCatalog::production();
  const auto pin = catalog.artifact(LocalModelArtifactKind::voiceActivityDetection);
  ASSERT_TRUE(pin);
  const auto store = folder->store(FileSystem::standard());
  testing::FakePinnedArtifactDownloader downloader;
  downloader.folder = folder->scratch.path();
  downloader.bytes = contentOf(*file);
  LocalModelArtifactImporter importer(catalog, store, downloader, {}, {});

  testing::LiveOperation live;
  const auto identity = importer.downloadAndImport({}, *pin, Uuid::random(), live.handle);
  EXPECT_EQ(identity.sha256, pin->sha256);
  EXPECT_EQ(identity.byteCount, 885098);
  EXPECT_EQ(testing::namesIn(folder->blobs), std::vector<std::string>{pin->sha256});

  // One byte changed: every download fails verification and nothing is published.
  std::string altered = downloader.bytes;
  altered[altered.size() / 2] = static_cast<char>(altered[altered.size() / 2] ^ 0x01);
  testing::FakePinnedArtifactDownloader tampered;
  tampered.folder = folder->scratch.path();
  tampered.bytes = altered;
  const auto otherFolder = blobFolder();
  ASSERT_TRUE(otherFolder) << reason;
  const auto otherStore = otherFolder->store(FileSystem::standard());
  LocalModelArtifactImporter refusing(catalog, otherStore, tampered, {}, {});
  testing::LiveOperation other;
  std::optional<LocalModelArtifactRepositoryError> refusal;
  try {
    refusing.downloadAndImport({}, *pin, Uuid::random(), other.handle);
  } catch (const LocalModelArtifactRepositoryException& error) {
    refusal = error.error();
  }
  EXPECT_EQ(refusal, LocalModelArtifactRepositoryError::integrityFailure);
  EXPECT_EQ(tampered.requested.size(), 3u);
  EXPECT_TRUE(testing::namesIn(otherFolder->blobs).empty());
}

}  // namespace
}  // namespace murmurel
