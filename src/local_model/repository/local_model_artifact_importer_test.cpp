/*
 * Exercises LocalModelArtifactImporter against a real blob folder on tmpfs, falling back to ext4,
 * and skips when neither is available. A fake downloader hands out queued or fixed bytes and
 * records each request. The fixture pins three artifacts with distinct pattern contents. Each test
 * builds a store over a chosen file system (standard, fault-injecting, or one reporting a set free
 * space) and checks the returned identities, the download counts and the names left in the blob
 * folder. Thrown outcomes are compared as the strings thrownBy produces.
 */
#include "local_model/repository/local_model_artifact_importer.h"

#include <sys/statfs.h>

#include <functional>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation.h"
#include "local_model/repository/test_support/fake_pinned_artifact_downloader.h"
#include "local_model/repository/test_support/repository_outcomes.h"
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_artifact_store_test_support.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/forwarding_file_system.h"

namespace murmurel {
namespace {

using testing::BlobFolder;
using testing::namesIn;
using testing::patternBytes;
using testing::pinOf;
using Kind = LocalModelArtifactKind;
using testing::thrownBy;
using testing::VolumeWithFreeBytes;

class ArtifactImporter : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string reason;
    folder_ = BlobFolder::on(testing::StorageVolume::tmpfs, &reason);
    if (!folder_) folder_ = BlobFolder::on(testing::StorageVolume::ext4, &reason);
    if (!folder_) GTEST_SKIP() << reason;
    // Downloads land in the folder's scratch area, outside the blob directory that namesIn lists.
    downloader_.folder = folder_->scratch.path();
    // A fingerprint of 64 'f' characters, which the pending candidate below reuses.
    catalog_.fingerprint = std::string(64, 'f');
    // Seeds 3, 1 and 2 make patternBytes lengths of 6000, 4000 and 5000, so each pin has its own
    // contents and size.
    for (const auto& [kind, seed] : {std::pair{Kind::textPolish, 3u}, {Kind::speechRecognition, 1u},
                                     {Kind::voiceActivityDetection, 2u}}) {
      contents_[kind] = patternBytes(3000 + seed * 1000, seed);
      catalog_.artifacts.push_back(pinOf(contents_[kind], kind));
    }
  }

  LocalModelPinnedArtifact pin(Kind kind) const { return *catalog_.artifact(kind); }

  LocalModelArtifactImporter importer(const LocalModelManagedArtifactStore& store,
                                      LocalModelArtifactImporter::Progress progress = {}) {
    // afterFullHash is a no-op here. Progress defaults to empty, which the forwarding callback
    // skips.
    return LocalModelArtifactImporter(catalog_, store, downloader_, std::move(progress), [] {});
  }

  std::optional<BlobFolder> folder_;
  testing::FakePinnedArtifactDownloader downloader_;
  LocalModelPinnedCatalog catalog_;
  std::map<Kind, std::string> contents_;
  testing::LiveOperation live_;
  Uuid candidate_ = Uuid::random();
};

TEST_F(ArtifactImporter, BytesThatFailVerificationAreDownloadedAgainAtMostThreeTimes) {
  const auto speech = pin(Kind::speechRecognition);
  const std::string good = contents_[Kind::speechRecognition];
  std::string corrupt = good;
  // Flipping one bit at offset 100 keeps the size but breaks the hash. The truncated copy instead
  // loses the last byte.
  corrupt[100] ^= 0x01;
  const std::string truncated = good.substr(0, good.size() - 1);
  struct Case {
    const char* name;
    std::vector<std::string> downloads;
    const char* outcome;
    std::size_t downloadCount;
  };
  // In the last case four downloads are queued but only three are taken: the third failure is
  // rethrown, and the good fourth copy is never requested.
  const std::vector<Case> cases = {
      {"good at once", {good}, "ok", 1},
      {"corrupt then good", {corrupt, good}, "ok", 2},
      {"short, corrupt, good", {truncated, corrupt, good}, "ok", 3},
      {"three corrupt", {corrupt, truncated, corrupt, good}, "integrityFailure", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto store = folder_->store(FileSystem::standard());
    // Each case starts with no published blob, so the importer must stage and verify the download
    // rather than keep an existing file.
    store.removeArtifact(speech.sha256);
    downloader_.requested.clear();
    downloader_.queued.assign(c.downloads.begin(), c.downloads.end());
    std::optional<LocalModelArtifactFileIdentity> identity;
    EXPECT_EQ(thrownBy([&] { identity = importer(store).downloadAndImport({}, speech, candidate_, live_.handle); }),
              c.outcome);
    EXPECT_EQ(downloader_.requested.size(), c.downloadCount);
    if (identity) {
      EXPECT_EQ(identity->sha256, speech.sha256);
      EXPECT_EQ(identity->byteCount, speech.byteCount);
      EXPECT_EQ(testing::readFile(folder_->blobs / speech.sha256), good);
    }
    // No staged copy is left behind, whatever the outcome.
    EXPECT_EQ(namesIn(folder_->blobs), identity ? std::vector<std::string>{speech.sha256} : std::vector<std::string>{});
  }
}

TEST_F(ArtifactImporter, FailuresOtherThanBadBytesEndTheImportAfterOneDownload) {
  const auto vad = pin(Kind::voiceActivityDetection);
  downloader_.bytes = contents_[Kind::voiceActivityDetection];

  // A store without the mutation lease.
  {
    // Passing false builds the store without the mutation lease.
    const auto readOnly = folder_->store(FileSystem::standard(), false);
    EXPECT_EQ(thrownBy([&] { importer(readOnly).downloadAndImport({}, vad, candidate_, live_.handle); }),
              "mutationLeaseUnavailable");
    // The download runs before importOnce checks the lease, so exactly one request is made. No
    // retry follows, because the lease error is not a repository error.
    EXPECT_EQ(downloader_.requested.size(), 1u);
  }
  // A storage failure while publishing.
  {
    downloader_.requested.clear();
    testing::FaultInjectingFileSystem faults;
    // Fails the rename of a staged entry with EIO, which hits the publish step after verification
    // has passed.
    faults.failOn({testing::FileSystemCall::renameAt2, EIO, ".staged"});
    const auto store = folder_->store(faults);
    const auto outcome = thrownBy([&] { importer(store).downloadAndImport({}, vad, candidate_, live_.handle); });
    EXPECT_NE(outcome.find("posixFailure"), std::string::npos) << outcome;
    // A storage failure is not retried either.
    EXPECT_EQ(downloader_.requested.size(), 1u);
  }
  // A cancelled operation.
  {
    downloader_.requested.clear();
    const auto store = folder_->store(FileSystem::standard());
    testing::LiveOperation cancelled;
    // The operation is cancelled before the import starts. The test still expects one download
    // request, followed by CancellationError.
    cancelled.handle->cancel();
    EXPECT_EQ(thrownBy([&] { importer(store).downloadAndImport({}, vad, candidate_, cancelled.handle); }),
              "CancellationError");
    EXPECT_EQ(downloader_.requested.size(), 1u);
  }
  // None of the three failures leaves a staged copy or a blob behind.
  EXPECT_EQ(namesIn(folder_->blobs), std::vector<std::string>{});
}

TEST_F(ArtifactImporter, APublishedBlobIsKeptWhenItIsThePinnedFileAndReplacedWhenNot) {
  const auto polish = pin(Kind::textPolish);
  const auto blobName = LocalModelManagedArtifactStore::finalName(polish);
  const auto store = folder_->store(FileSystem::standard());
  downloader_.bytes = contents_[Kind::textPolish];

  // Something else under the pinned name is replaced by the downloaded file.
  testing::writeFile(folder_->blobs / blobName, "not the model", 0600);
  // The stale file under the pinned name is measured, fails the pin check, and is removed before
  // the download is published.
  const auto first = importer(store).downloadAndImport({}, polish, candidate_, live_.handle);
  EXPECT_EQ(testing::readFile(folder_->blobs / blobName), contents_[Kind::textPolish]);

  // The pinned file is kept as it is; the download still happens first.
  downloader_.requested.clear();
  // With a new candidate ID and an already pinned blob, the download is still requested, but the
  // unchanged inode shows the existing blob was kept rather than replaced.
  const auto second = importer(store).downloadAndImport({}, polish, Uuid::random(), live_.handle);
  EXPECT_EQ(downloader_.requested.size(), 1u);
  EXPECT_EQ(second.inode, first.inode);
  EXPECT_EQ(namesIn(folder_->blobs), std::vector<std::string>{blobName});
}

// Reports one transfer, lets the test end the operation, reports another.
class InterruptedDownloader final : public LocalModelPinnedArtifactDownloading {
 public:
  LocalModelOwnedDownloadedFile download(std::stop_token token, const LocalModelPinnedArtifact& artifact,
                                         const Progress& progress) override {
    // Reports go straight to the importer's forwarding callback, which decides whether the
    // listener sees them.
    progress({1, artifact.byteCount});
    between();
    progress({2, artifact.byteCount});
    // The inner fake gets no progress callback, so only the two reports above are counted.
    return inner.download(token, artifact, {});
  }
  std::function<void()> between;
  testing::FakePinnedArtifactDownloader inner;
};

TEST_F(ArtifactImporter, ProgressReachesTheListenerOnlyWhileTheOperationIsLive) {
  struct Case {
    const char* name;
    std::function<void(testing::LiveOperation&)> between;
    std::vector<std::int64_t> delivered;
  };
  // In the cancelled and fence-invalidated cases the operation stops being live between the
  // reports, so only the first report (received 1) is expected to reach the listener.
  const std::vector<Case> cases = {
      {"live throughout", [](auto&) {}, {1, 2}},
      {"cancelled", [](auto& operation) { operation.handle->cancel(); }, {1}},
      {"fence invalidated", [](auto& operation) { operation.fence->invalidate(); }, {1}},
  };
  const auto speech = pin(Kind::speechRecognition);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LiveOperation operation;
    InterruptedDownloader downloader;
    downloader.inner.folder = folder_->scratch.path();
    downloader.inner.bytes = contents_[Kind::speechRecognition];
    downloader.between = [&] { c.between(operation); };
    std::vector<std::int64_t> delivered;
    const auto store = folder_->store(FileSystem::standard());
    const LocalModelArtifactImporter subject(
        catalog_, store, downloader,
        [&](Kind kind, const LocalModelArtifactTransfer& transfer) {
          EXPECT_EQ(kind, Kind::speechRecognition);
          delivered.push_back(transfer.receivedBytes);
        },
        {});
    (void)thrownBy([&] { subject.downloadAndImport({}, speech, candidate_, operation.handle); });
    EXPECT_EQ(delivered, c.delivered);
  }
}

TEST_F(ArtifactImporter, ThePreflightAsksForTheMissingBytesPlusTheMargin) {
  // Mirrors kLocalModelDiskMarginBytes so the expected strings spell out the full total.
  constexpr std::int64_t kMargin = 268'435'456;
  VolumeWithFreeBytes volume;
  // With no free space, the preflight must throw whatever amount is missing.
  volume.freeBytes = 0;
  const auto store = folder_->store(volume);
  std::int64_t sum = 0;
  // The sum of all pinned byte counts. With no blobs present, every one of them is required.
  for (const auto& artifact : catalog_.artifacts) sum += artifact.byteCount;

  auto preflight = [&] { return importer(store).preflightDiskCapacity({}, std::nullopt, *live_.handle); };

  // Nothing there: every pinned byte plus the margin.
  EXPECT_EQ(thrownBy(preflight), "insufficientDisk(" + std::to_string(sum + kMargin) + ", 0)");

  // One blob under its name but of other content: found and returned, still counted.
  testing::writeFile(folder_->blobs / pin(Kind::speechRecognition).sha256, "stale", 0600);
  // The five-byte stale file is returned with byteCount 5, yet its pinned size still counts. Free
  // space of sum + margin is therefore just enough, and one byte less fails.
  volume.freeBytes = sum + kMargin;
  const auto partial = preflight();
  ASSERT_EQ(partial.size(), 1u);
  EXPECT_EQ(partial.at(Kind::speechRecognition).byteCount, 5);
  volume.freeBytes = sum + kMargin - 1;
  EXPECT_EQ(thrownBy(preflight), "insufficientDisk(" + std::to_string(sum + kMargin) + ", " +
                                     std::to_string(sum + kMargin - 1) + ")");

  // Every pinned blob present: the margin alone, met exactly.
  volume.freeBytes = std::numeric_limits<std::int64_t>::max() / 2;
  // Imports all three pins with ample free space, so the preflight afterwards needs only the
  // margin.
  for (const auto& artifact : catalog_.artifacts) {
    downloader_.bytes = contents_[artifact.kind];
    (void)importer(store).downloadAndImport({}, artifact, candidate_, live_.handle);
  }
  // One byte short of the margin fails and the margin itself passes, which shows the comparison is
  // available < needed.
  volume.freeBytes = kMargin - 1;
  EXPECT_EQ(thrownBy(preflight), "insufficientDisk(" + std::to_string(kMargin) + ", " + std::to_string(kMargin - 1) + ")");
  volume.freeBytes = kMargin;
  const auto reusable = preflight();
  // All three blobs are reported, each with the pinned digest.
  ASSERT_EQ(reusable.size(), 3u);
  for (const auto& artifact : catalog_.artifacts) {
    EXPECT_EQ(reusable.at(artifact.kind).sha256, artifact.sha256);
  }
}

TEST_F(ArtifactImporter, ACandidatesLeftoversGoButThePreservedGenerationsBlobsStay) {
  const auto store = folder_->store(FileSystem::standard());
  for (const auto& artifact : catalog_.artifacts) {
    downloader_.bytes = contents_[artifact.kind];
    (void)importer(store).downloadAndImport({}, artifact, candidate_, live_.handle);
  }
  const auto speech = pin(Kind::speechRecognition);
  const auto vad = pin(Kind::voiceActivityDetection);
  const auto polish = pin(Kind::textPolish);
  const auto staged = LocalModelManagedArtifactStore::stagingName(speech.sha256, candidate_);
  // A leftover staged copy for the candidate's speech pin, like the one an interrupted import
  // would leave.
  testing::writeFile(folder_->blobs / staged, "partial", 0600);

  LocalModelGenerationManifest preserving;
  // The preserving generation uses the speech blob.
  preserving.artifacts["speech"] = {speech.sha256, 1, 1, 1, 0, 0};
  // The pending candidate lists the speech and voice activity detection blobs as its published
  // ones.
  const LocalModelPendingCandidate pending{2, candidate_, catalog_.fingerprint, {speech.sha256, vad.sha256}};

  // Without removing published blobs only the staged copy goes.
  importer(store).cleanupPendingCandidate(pending, preserving, false);
  // Three names remain: the staged file is gone and every published blob stays.
  EXPECT_EQ(namesIn(folder_->blobs).size(), 3u);

  testing::writeFile(folder_->blobs / staged, "partial", 0600);
  // With removal on, only the voice activity detection blob goes. Speech is used by the preserving
  // manifest, and textPolish was never listed in pending.
  importer(store).cleanupPendingCandidate(pending, preserving, true);
  auto expected = std::vector<std::string>{LocalModelManagedArtifactStore::finalName(polish), speech.sha256};
  // Sorted so the expected list matches the order namesIn returns.
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(namesIn(folder_->blobs), expected);
}

}  // namespace
}  // namespace murmurel
