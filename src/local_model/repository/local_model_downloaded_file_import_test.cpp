/*
 * Checks that an artifact handed over as an open descriptor of a file with no name left (link
 * count 0) is imported into the blob store. The blob must be named by its digest, hold the
 * downloaded bytes, and be the only entry in the blob folder. The download's last progress report
 * must be the full byte count of the full byte count. The test is skipped when no ext4 folder can
 * be set up.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "local_model/repository/test_support/fake_pinned_artifact_downloader.h"
#include "local_model/storage/local_model_artifact_store_test_support.h"
#include "testing/fault_injecting_file_system.h"

namespace murmurel {
namespace {

// A downloaded file reaches the store as a descriptor of a file that has no name left;
// the blob is made from it exactly as from a named file.
TEST(LocalModelDownloadedFileImportTest, AFileWithoutANameIsStagedVerifiedAndPublished) {
  std::string reason;
  auto folder = testing::BlobFolder::on(testing::StorageVolume::ext4, &reason);
  // `reason` says why no ext4 folder could be made, and the test is skipped with it rather than
  // failed.
  if (!folder) GTEST_SKIP() << reason;
  testing::FaultInjectingFileSystem files;
  const auto store = folder->store(files);

  testing::FakePinnedArtifactDownloader downloader;
  downloader.folder = folder->scratch.path();
  // Two full chunks and 5 more bytes, so the data ends in a partial chunk.
  downloader.bytes = testing::patternBytes(2 * kLocalModelArtifactChunkBytes + 5);
  const auto pin = testing::pinOf(downloader.bytes, LocalModelArtifactKind::voiceActivityDetection);
  std::vector<LocalModelArtifactTransfer> transfers;
  const auto downloaded = downloader.download({}, pin, [&](const auto& transfer) { transfers.push_back(transfer); });
  struct stat status {};
  // fstat on the raw descriptor proves the file is already unlinked before the import starts.
  ASSERT_EQ(::fstat(downloaded.descriptor().rawValue(), &status), 0);
  ASSERT_EQ(status.st_nlink, 0u);

  testing::LiveOperation live;
  const auto identity = testing::importArtifact(store, downloaded.descriptor(), pin, *live.handle);

  EXPECT_EQ(identity.sha256, pin.sha256);
  EXPECT_EQ(testing::readFile(folder->blobs / pin.sha256), downloader.bytes);
  EXPECT_EQ(testing::namesIn(folder->blobs), std::vector<std::string>{pin.sha256});
  ASSERT_FALSE(transfers.empty());
  // Progress ends at the pinned byte count out of the pinned byte count.
  EXPECT_EQ(transfers.back(), (LocalModelArtifactTransfer{pin.byteCount, pin.byteCount}));
}

}  // namespace
}  // namespace murmurel
