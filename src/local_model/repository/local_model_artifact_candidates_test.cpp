/*
 * Tests for the candidate phases of the managed artifact store: preparing a generation
 * (downloading or reusing blobs and writing a pending record), committing it as the active
 * generation, and abandoning it. A fixture builds a managed root on a volume whose free-byte count
 * each test can set, serves two synthetic catalogs, and gives each test CandidateRig instances
 * that share one storage, one downloader and one set of older-file paths. Tests check the durable
 * state, the blob directory listing, the downloader's requests, full-hash counts, and that each
 * operation handle is quiescent afterwards. A commit succeeds only on the rig instance that
 * prepared the candidate.
 */
#include "local_model/repository/local_model_artifact_candidates.h"

#include <fcntl.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/cancellation.h"
#include "local_model/repository/test_support/candidate_rig.h"
#include "local_model/repository/test_support/repository_outcomes.h"
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "local_model/storage/local_model_state_test_support.h"
#include "local_model/vocabulary/local_model_lifecycle_failure.h"
#include "testing/fault_injecting_file_system.h"
#include "testing/forwarding_file_system.h"
#include "testing/test_files.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using testing::CandidateRig;
using testing::candidateOf;
using testing::namesIn;
using testing::SyntheticModels;
using Kind = LocalModelArtifactKind;
using Transfer = LocalModelArtifactTransfer;
using testing::describeRepositoryError;
using testing::readFile;
using testing::thrownBy;
using testing::VolumeWithFreeBytes;

// A wait with a stopped token returns only for a quiescent handle.
bool isQuiescent(LocalModelOperationHandle& operation) {
  // Stopping the source before the wait means the check never blocks. A handle with work still
  // running throws CancellationError and reads as false.
  std::stop_source stopped;
  stopped.request_stop();
  try {
    operation.waitForQuiescence(stopped.get_token());
    return true;
  } catch (const CancellationError&) {
    return false;
  }
}

// The digests are sorted because the pending record's list is compared against this one; catalog
// order would otherwise make equal sets compare unequal.
std::vector<std::string> sortedHashes(const LocalModelPinnedCatalog& catalog) {
  std::vector<std::string> hashes;
  for (const auto& artifact : catalog.artifacts) hashes.push_back(artifact.sha256);
  std::sort(hashes.begin(), hashes.end());
  return hashes;
}

// Fixture shared by every candidate test. Blobs, state and downloader history persist across the
// rigs created within one test.
class ArtifactCandidates : public testing::BuiltManagedRootTest {
 protected:
  void SetUp() override {
    BuiltManagedRootTest::SetUp();
    // The base SetUp may skip, for example when no suitable volume exists; returning here keeps
    // the code below from using a fixture that was never built.
    if (IsSkipped()) return;
    storage_ = LocalModelManagedStorage::open(fixture_->appSupport(), nullptr, volume_);
    downloader_.folder = fixture_->appSupport();
    downloader_.serve(models_);
    // Both catalogs are served up front, so any test can prepare either one without further setup.
    downloader_.serve(updated_);
    legacyFolder_ = fixture_->appSupport() / "older";
    fs::create_directory(legacyFolder_);
    for (const auto kind : {Kind::speechRecognition, Kind::voiceActivityDetection, Kind::textPolish}) {
      // Each older-file path is the kind's key under "older". No file exists there unless a test
      // writes one.
      legacyURLs_[kind] = legacyFolder_ / std::string(localModelArtifactKindKey(kind));
    }
  }

  // Every rig shares storage_, downloader_ and legacyURLs_. Two rigs in one test therefore see the
  // same blobs and durable state but keep separate in-memory manifests. The hooks are how tests
  // observe or fail the blob-removal step.
  std::unique_ptr<CandidateRig> rig(const SyntheticModels& models, LocalModelManagedArtifactStoreHooks hooks = {}) {
    return std::make_unique<CandidateRig>(storage_, fixture_->root(), models.catalog, downloader_, legacyURLs_,
                                          std::move(hooks));
  }

  fs::path blobs() const { return fixture_->root() / "blobs"; }
  std::vector<std::string> blobNames() const { return namesIn(blobs()); }
  static std::string blobName(const SyntheticModels& models, Kind kind) {
    return LocalModelManagedArtifactStore::finalName(*models.catalog.artifact(kind));
  }
  std::string stagingOf(const SyntheticModels& models, Kind kind, const Uuid& candidate) const {
    return LocalModelManagedArtifactStore::stagingName(models.catalog.artifact(kind)->sha256, candidate);
  }
  // A file in "blobs" as an interrupted run or a damaged disk left it.
  void plant(const std::string& name, const std::string& bytes) const {
    const auto path = blobs() / name;
    std::ofstream(path, std::ios::binary) << bytes;
    // The planted file gets owner read and write only, whatever the umask is.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
  }

  // Each call loads from storage, so it reflects the durable state rather than anything a rig
  // holds in memory.
  LocalModelRepositoryState state() const { return LocalModelArtifactRepositoryStateStore(storage_).load(); }

  // Prepares and commits a whole generation of `models`; returns its candidate.
  LocalModelPreparedCandidate install(CandidateRig& rig) {
    const auto candidate = candidateOf(rig.catalog());
    rig.candidates.prepare({}, testing::prepareRequest(candidate));
    // Commit runs on the same rig that prepared; another instance would refuse the candidate.
    rig.candidates.commit({}, testing::commitRequest(candidate));
    return candidate;
  }

  VolumeWithFreeBytes volume_;
  std::shared_ptr<LocalModelManagedStorage> storage_;
  const SyntheticModels models_ = SyntheticModels::make(3);
  // The same speech and voice models with another polish model: the next catalog.
  const SyntheticModels updated_ = SyntheticModels::make(4);
  testing::SyntheticModelDownloader downloader_;
  fs::path legacyFolder_;
  std::map<Kind, fs::path> legacyURLs_;
};

// ---------------------------------------------------------------------------------------
// A whole install and the next one

TEST_F(ArtifactCandidates, AFreshInstallIsPreparedServedAndCommitted) {
  auto r = rig(models_);
  const auto candidate = candidateOf(models_.catalog);
  const auto request = testing::prepareRequest(candidate);
  // Prepare returns the candidate it was given once every kind is in place.
  EXPECT_EQ(r->candidates.prepare({}, request), candidate);
  EXPECT_TRUE(isQuiescent(*request.operation));

  EXPECT_EQ(downloader_.requests(),
            (std::vector<Kind>{Kind::speechRecognition, Kind::voiceActivityDetection, Kind::textPolish}));
  std::vector<std::string> expectedBlobs{blobName(models_, Kind::speechRecognition),
                                         blobName(models_, Kind::voiceActivityDetection),
                                         blobName(models_, Kind::textPolish)};
  std::sort(expectedBlobs.begin(), expectedBlobs.end());
  EXPECT_EQ(blobNames(), expectedBlobs);
  EXPECT_TRUE(blobName(models_, Kind::textPolish).ends_with(".litertlm"));
  // Three kinds, three staged copies, three full hashes. A second hash of any copy would raise the
  // count.
  EXPECT_EQ(r->fullHashes.load(), 3) << "each staged copy is hashed once";

  // The write-ahead record names the candidate and every pinned digest.
  const auto pending = state();
  ASSERT_TRUE(pending.pending);
  EXPECT_EQ(pending.pending->generationID, *candidate.managedLocation.generationID());
  EXPECT_EQ(pending.pending->catalogFingerprint, models_.catalog.fingerprint);
  EXPECT_EQ(pending.pending->artifactSHA256, sortedHashes(models_.catalog));
  EXPECT_FALSE(pending.active);

  // Every kind ends with a complete transfer of its pinned size.
  std::map<Kind, Transfer> last;
  // The progress list is in report order, so the map keeps each kind's final report.
  for (const auto& [kind, transfer] : r->progress()) last[kind] = transfer;
  for (const auto& artifact : models_.catalog.artifacts) {
    EXPECT_EQ(last[artifact.kind], (Transfer{artifact.byteCount, artifact.byteCount}));
  }

  // The prepared files serve the worker exactly the pinned bytes.
  const auto manifest = r->manifests.at(*candidate.managedLocation.generationID());
  for (const auto& artifact : models_.catalog.artifacts) {
    const auto entry = manifest.artifact(artifact.kind);
    ASSERT_TRUE(entry);
    EXPECT_EQ(readFile(r->artifactStore().servingURL(entry->sha256, artifact.kind)), models_.contents.at(artifact.kind));
  }

  const auto commit = testing::commitRequest(candidate);
  r->candidates.commit({}, commit);
  EXPECT_TRUE(isQuiescent(*commit.operation));
  const auto committed = state();
  EXPECT_EQ(committed.active, manifest);
  EXPECT_FALSE(committed.pending);
  EXPECT_TRUE(committed.retiredArtifactSHA256.empty());
  EXPECT_TRUE(r->manifests.empty());
  // The count is still 3 after commit, so the blobs were accepted by identity without being read
  // again.
  EXPECT_EQ(r->fullHashes.load(), 3) << "the commit re-measures blobs by identity";

  // The cleaner hears of every kind, in order, with the proved managed copy.
  ASSERT_EQ(r->cleaner.requests.size(), 3u);
  const Kind order[] = {Kind::speechRecognition, Kind::voiceActivityDetection, Kind::textPolish};
  for (std::size_t i = 0; i < 3; ++i) {
    const auto& cleanup = r->cleaner.requests[i];
    const auto entry = *manifest.artifact(order[i]);
    EXPECT_EQ(cleanup.kind, order[i]);
    EXPECT_EQ(cleanup.activeLocation, candidate.managedLocation);
    EXPECT_EQ(cleanup.runtimeLocation, candidate.managedLocation);
    EXPECT_EQ(cleanup.managedURL, r->artifactStore().servingURL(entry.sha256, order[i]));
    EXPECT_EQ(cleanup.managedIdentity, entry.identity());
    EXPECT_EQ(cleanup.pinnedArtifact, models_.catalog.artifact(order[i]));
    EXPECT_EQ(cleanup.legacyURL, legacyURLs_.at(order[i]));
  }
}

TEST_F(ArtifactCandidates, TheNextGenerationRetiresWhatItSupersedesBeforeRemovingIt) {
  {
    auto first = rig(models_);
    install(*first);
  }
  const auto oldPolish = models_.catalog.artifact(Kind::textPolish)->sha256;
  std::vector<std::string> retiredWhenRemoving;
  std::optional<LocalModelGenerationManifest> activeWhenRemoving;
  // The hook runs when superseded blobs are removed. It records the durable state at that moment,
  // so the test can show the retired list and the new active generation were written first.
  auto next = rig(updated_, {[&] {
                    const auto stored = state();
                    retiredWhenRemoving = stored.retiredArtifactSHA256;
                    activeWhenRemoving = stored.active;
                  }});
  const auto requestsBefore = downloader_.requests().size();
  const auto candidate = install(*next);

  // Only the new polish model was fetched; the other two blobs were reused.
  const auto requests = downloader_.requests();
  // Requests are cumulative across rigs; only those made after the first install are compared.
  EXPECT_EQ(std::vector<Kind>(requests.begin() + static_cast<long>(requestsBefore), requests.end()),
            std::vector<Kind>{Kind::textPolish});
  EXPECT_EQ(retiredWhenRemoving, std::vector<std::string>{oldPolish}) << "listed durably before removal";
  ASSERT_TRUE(activeWhenRemoving);
  EXPECT_EQ(activeWhenRemoving->generationID, *candidate.managedLocation.generationID());
  std::vector<std::string> expectedBlobs{blobName(updated_, Kind::speechRecognition),
                                         blobName(updated_, Kind::voiceActivityDetection),
                                         blobName(updated_, Kind::textPolish)};
  std::sort(expectedBlobs.begin(), expectedBlobs.end());
  EXPECT_EQ(blobNames(), expectedBlobs);
  // The durable list still names the removed blob until the next write replaces it.
  EXPECT_EQ(state().retiredArtifactSHA256, std::vector<std::string>{oldPolish});
  // A new preparation rewrites the record and drops the retired list, because the old polish blob
  // is already gone.
  next->candidates.prepare({}, testing::prepareRequest(candidateOf(updated_.catalog)));
  EXPECT_TRUE(state().retiredArtifactSHA256.empty());
}

// ---------------------------------------------------------------------------------------
// Preparation

TEST_F(ArtifactCandidates, APreparationOverAMatchingInstallTouchesNoBlob) {
  auto r = rig(models_);
  install(*r);
  const auto names = blobNames();
  // The hash count and the download count are taken after install, so the checks below measure
  // only the second preparation.
  const auto hashes = r->fullHashes.load();
  const auto downloads = downloader_.requests().size();
  // Clearing progress isolates this preparation's reports: every kind still reports complete, in
  // download order, even though nothing was fetched.
  r->clearProgress();

  const auto candidate = candidateOf(models_.catalog);
  r->candidates.prepare({}, testing::prepareRequest(candidate));
  EXPECT_EQ(downloader_.requests().size(), downloads);
  EXPECT_EQ(r->fullHashes.load(), hashes) << "blobs recorded in the active manifest are not hashed again";
  EXPECT_EQ(blobNames(), names);
  std::vector<std::pair<Kind, Transfer>> complete;
  for (const auto& artifact : models_.catalog.downloadOrder()) {
    complete.emplace_back(artifact.kind, Transfer{artifact.byteCount, artifact.byteCount});
  }
  EXPECT_EQ(r->progress(), complete);
  EXPECT_EQ(state().pending->generationID, *candidate.managedLocation.generationID());

  // The same candidate again keeps its record and rebuilds its manifest from the blobs.
  const auto manifest = r->manifests.at(*candidate.managedLocation.generationID());
  r->manifests.clear();
  // Preparing the same candidate again, with the manifests cleared, must rebuild an equal manifest
  // from the stored blobs and download nothing.
  r->candidates.prepare({}, testing::prepareRequest(candidate));
  EXPECT_EQ(r->manifests.at(*candidate.managedLocation.generationID()), manifest);
  EXPECT_EQ(state().pending->generationID, *candidate.managedLocation.generationID());
  EXPECT_EQ(downloader_.requests().size(), downloads);
}

TEST_F(ArtifactCandidates, AnInterruptedCandidateLeavesItsBlobsForTheNextAndItsStagingIsCleared) {
  auto r = rig(models_);
  // The first candidate stops during its second download, as a cancelled install does.
  const auto first = candidateOf(models_.catalog);
  const auto request = testing::prepareRequest(first);
  // The handle is cancelled just before the second download, so the speech blob is already
  // published and the voice model never starts.
  downloader_.beforeDownload = [&](const LocalModelPinnedArtifact& artifact) {
    if (artifact.kind == Kind::voiceActivityDetection) request.operation->cancel();
  };
  EXPECT_EQ(thrownBy([&] { r->candidates.prepare({}, request); }), "CancellationError");
  downloader_.beforeDownload = nullptr;
  EXPECT_TRUE(isQuiescent(*request.operation));
  EXPECT_FALSE(r->manifests.contains(*first.managedLocation.generationID()));
  // The cancelled candidate's pending record stays behind, which is what lets a later preparation
  // reuse its blob.
  EXPECT_EQ(state().pending->generationID, *first.managedLocation.generationID());
  EXPECT_EQ(blobNames(), std::vector<std::string>{blobName(models_, Kind::speechRecognition)});

  // A crash would also have left a staged copy behind.
  const auto leftover = stagingOf(models_, Kind::voiceActivityDetection, *first.managedLocation.generationID());
  // The staging name is built from the first candidate's ID. Preparing the second candidate must
  // therefore clear staging it does not own.
  plant(leftover, "half a download");

  const auto downloads = downloader_.requests().size();
  const auto second = candidateOf(models_.catalog);
  r->candidates.prepare({}, testing::prepareRequest(second));
  const auto requests = downloader_.requests();
  // Of the new requests, only voice and polish appear: the speech blob left by the cancelled
  // candidate is reused.
  EXPECT_EQ(std::vector<Kind>(requests.begin() + static_cast<long>(downloads), requests.end()),
            (std::vector<Kind>{Kind::voiceActivityDetection, Kind::textPolish}));
  EXPECT_EQ(state().pending->generationID, *second.managedLocation.generationID());
  EXPECT_EQ(blobNames().size(), 3u);
  EXPECT_FALSE(fs::exists(blobs() / leftover));
}

TEST_F(ArtifactCandidates, ACandidateOfAnotherCatalogTakesItsUnusedBlobsWithIt) {
  auto r = rig(models_);
  install(*r);
  // A candidate of the next catalog was left pending with its new polish blob.
  {
    auto next = rig(updated_);
    // Throwing on the first download leaves the next catalog's candidate pending with nothing
    // fetched. Its record still carries the next catalog's fingerprint.
    downloader_.beforeDownload = [&](const LocalModelPinnedArtifact&) { throw CancellationError{}; };
    EXPECT_EQ(thrownBy([&] { next->candidates.prepare({}, testing::prepareRequest(candidateOf(updated_.catalog))); }),
              "CancellationError");
    downloader_.beforeDownload = nullptr;
  }
  // Only the polish model differs, and its download was stopped; as if it had been
  // published before the interruption:
  EXPECT_EQ(state().pending->catalogFingerprint, updated_.catalog.fingerprint);
  // The blob is planted under its final name with the right bytes, so only its link to the other
  // catalog can decide whether it is removed.
  plant(blobName(updated_, Kind::textPolish), updated_.contents.at(Kind::textPolish));

  // Preparing under the installed catalog again removes the other catalog's blob but
  // keeps every blob the active generation uses.
  r->candidates.prepare({}, testing::prepareRequest(candidateOf(models_.catalog)));
  EXPECT_FALSE(fs::exists(blobs() / blobName(updated_, Kind::textPolish)));
  EXPECT_TRUE(fs::exists(blobs() / blobName(models_, Kind::textPolish)));
  EXPECT_TRUE(fs::exists(blobs() / blobName(models_, Kind::speechRecognition)));
}

TEST_F(ArtifactCandidates, OlderModelFilesAreTakenOverOnlyWhereTheEvidenceVerifiedThem) {
  // Every older file holds the correct bytes. What differs between kinds is only the verdict the
  // evidence gives.
  for (const auto& [kind, bytes] : models_.contents) std::ofstream(legacyURLs_.at(kind), std::ios::binary) << bytes;
  // A damaged blob under the speech model's name goes before the older file is staged.
  plant(blobName(models_, Kind::speechRecognition), "not the speech model");

  LocalModelTrustEvidence evidence;
  evidence.artifactSetLocation = LocalModelArtifactSetLocation::legacy();
  evidence.artifacts = {{Kind::speechRecognition, LocalModelArtifactEvidence::verified},
                        {Kind::voiceActivityDetection, LocalModelArtifactEvidence::invalid},
                        {Kind::textPolish, LocalModelArtifactEvidence::verified}};
  auto r = rig(models_);
  // Speech and polish are imported from the older files. Voice, marked invalid, is downloaded, and
  // so is the only request.
  r->candidates.prepare({}, testing::prepareRequest(candidateOf(models_.catalog), evidence));
  EXPECT_EQ(downloader_.requests(), std::vector<Kind>{Kind::voiceActivityDetection});
  for (const auto kind : {Kind::speechRecognition, Kind::textPolish}) {
    EXPECT_EQ(readFile(blobs() / blobName(models_, kind)), models_.contents.at(kind));
    EXPECT_TRUE(fs::exists(legacyURLs_.at(kind))) << "an import copies, it does not move";
  }

  // The same verdicts at a managed location download everything.
  evidence.artifactSetLocation = LocalModelArtifactSetLocation::managed(Uuid::random());
  for (const auto& name : blobNames()) fs::remove(blobs() / name);
  auto managed = rig(models_);
  managed->candidates.prepare({}, testing::prepareRequest(candidateOf(models_.catalog), evidence));
  // One request from the legacy run plus three here makes 4: at a managed location the older-file
  // verdicts are not used.
  EXPECT_EQ(downloader_.requests().size(), 4u);

  // A verified older file with no known location is refused before anything is staged.
  for (const auto& name : blobNames()) fs::remove(blobs() / name);
  evidence.artifactSetLocation = LocalModelArtifactSetLocation::legacy();
  // Speech is verified, but without an older path there is nothing to copy from. The preparation
  // refuses as unsafeArtifact before staging anything.
  legacyURLs_.erase(Kind::speechRecognition);
  auto unknown = rig(models_);
  EXPECT_EQ(thrownBy([&] { unknown->candidates.prepare({}, testing::prepareRequest(candidateOf(models_.catalog), evidence)); }),
            "unsafeArtifact");
  EXPECT_TRUE(blobNames().empty());
}

TEST_F(ArtifactCandidates, APreparationThatCannotStartChangesNothing) {
  auto r = rig(models_);
  install(*r);
  const auto before = state();
  const auto names = blobNames();

  // Each case builds its request and arranges the volume. A refusal before starting must leave the
  // state and the blobs exactly as installed.
  struct Case {
    const char* name;
    std::function<LocalModelCandidatePreparationRequest()> request;
    std::function<void()> arrange;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"candidate at the older location",
       [&] {
         auto candidate = candidateOf(models_.catalog);
         candidate.managedLocation = LocalModelArtifactSetLocation::legacy();
         return testing::prepareRequest(candidate);
       },
       [] {}, "CancellationError"},
      {"cancelled handle",
       [&] {
         auto request = testing::prepareRequest(candidateOf(models_.catalog));
         // The handle is cancelled before prepare is called, so the refusal comes before any work.
         request.operation->cancel();
         return request;
       },
       [] {}, "CancellationError"},
      {"invalidated fence",
       [&] {
         auto request = testing::prepareRequest(candidateOf(models_.catalog));
         request.generationFence->invalidate();
         return request;
       },
       [] {}, "CancellationError"},
      // Everything is present, so only the margin is needed; one byte less is too little.
      {"no room for the margin", [&] { return testing::prepareRequest(candidateOf(models_.catalog)); },
       [&] { volume_.freeBytes = kLocalModelDiskMarginBytes - 1; },
       "insufficientDisk(" + std::to_string(kLocalModelDiskMarginBytes) + ", " +
           std::to_string(kLocalModelDiskMarginBytes - 1) + ")"},
  };
  for (const auto& c : cases) {
    c.arrange();
    const auto request = c.request();
    EXPECT_EQ(thrownBy([&] { r->candidates.prepare({}, request); }), c.expected) << c.name;
    EXPECT_TRUE(isQuiescent(*request.operation)) << c.name;
    EXPECT_EQ(state(), before) << c.name;
    EXPECT_EQ(blobNames(), names) << c.name;
  }

  // On an empty store the three models and the margin are required.
  volume_.freeBytes = 1000;
  for (const auto& name : blobNames()) fs::remove(blobs() / name);
  auto fresh = rig(updated_);
  EXPECT_EQ(thrownBy([&] { fresh->candidates.prepare({}, testing::prepareRequest(candidateOf(updated_.catalog))); }),
            "insufficientDisk(" +
                std::to_string(updated_.catalog.artifacts[0].byteCount + updated_.catalog.artifacts[1].byteCount +
                               updated_.catalog.artifacts[2].byteCount + kLocalModelDiskMarginBytes) +
                ", 1000)");
  EXPECT_EQ(state(), before);
}

TEST_F(ArtifactCandidates, BadDownloadsAndAFullDiskLeaveTheActiveGenerationAndNoUnverifiedBlob) {
  {
    auto first = rig(models_);
    install(*first);
  }
  const auto active = state().active;
  const std::string good = updated_.contents.at(Kind::textPolish);
  std::string flipped = good;
  // Flipping one bit of byte 10 keeps the length, so only the digest check can reject it.
  flipped[10] ^= 0x40;

  struct Case {
    const char* name;
    std::deque<std::string> downloads;
    bool diskFills;
    std::string expected;
    // downloadCount is the number of requests the case expects. Three failed attempts end in
    // integrityFailure, one bad attempt then a good one makes 2, and the disk case fails on its
    // first attempt.
    std::size_t downloadCount;
  };
  const std::vector<Case> cases = {
      {"wrong bytes three times", {flipped, flipped, flipped}, false, "integrityFailure", 3},
      {"too short three times", {good.substr(1), good.substr(1), good.substr(1)}, false, "integrityFailure", 3},
      {"too long three times", {good + "x", good + "x", good + "x"}, false, "integrityFailure", 3},
      {"wrong once, then right", {flipped}, false, "ok", 2},
      {"disk fills while staging", {}, true, "posixFailure", 1},
  };
  // Each case opens the store anew over the disk it asks for; every disk outlives the
  // storage that uses it.
  std::deque<testing::FaultInjectingFileSystem> disks;
  for (const auto& c : cases) {
    auto& disk = disks.emplace_back(volume_);
    if (c.diskFills) {
      for (const auto call : {testing::FileSystemCall::copyFileRange, testing::FileSystemCall::write,
                              testing::FileSystemCall::cloneFile}) {
        // Every way of writing a ".staged" file fails with ENOSPC, whichever copy method the store
        // picks.
        disk.failOn({call, ENOSPC, ".staged", 1, true});
      }
    }
    // A fresh open per case, with the disk the case asks for.
    storage_.reset();
    storage_ = LocalModelManagedStorage::open(fixture_->appSupport(), nullptr, disk);
    // The lies queue holds the bytes served for the polish model on successive attempts. Once it
    // is empty, the correct bytes are served.
    downloader_.lies[Kind::textPolish] = c.downloads;
    const auto downloads = downloader_.requests().size();
    auto next = rig(updated_);
    const auto outcome = thrownBy([&] { next->candidates.prepare({}, testing::prepareRequest(candidateOf(updated_.catalog))); });
    // Only a prefix is compared, because posixFailure carries further detail after its name.
    EXPECT_EQ(outcome.substr(0, c.expected.size()), c.expected) << c.name << ": " << outcome;
    EXPECT_EQ(downloader_.requests().size() - downloads, c.downloadCount) << c.name;
    EXPECT_EQ(state().active, active) << c.name;
    for (const auto& name : blobNames()) EXPECT_FALSE(name.ends_with(".staged")) << c.name << ": " << name;
    const bool published = fs::exists(blobs() / blobName(updated_, Kind::textPolish));
    // A blob under the final polish name may exist only when preparation succeeded; a failed case
    // must leave no unverified blob.
    EXPECT_EQ(published, c.expected == "ok") << c.name;
    if (published) {
      EXPECT_EQ(readFile(blobs() / blobName(updated_, Kind::textPolish)), good);
      // The published blob is removed so the next case starts with polish unpublished and must
      // download it.
      fs::remove(blobs() / blobName(updated_, Kind::textPolish));
    }
    downloader_.lies.clear();
  }
  // The storage is released while the disk it uses is still alive; the disks deque is destroyed
  // after it.
  storage_.reset();
}

TEST_F(ArtifactCandidates, ReadOnlyStorageRefusesThePendingRecord) {
  {
    auto first = rig(models_);
    install(*first);
  }
  const auto before = state();
  storage_.reset();
  // Read-only storage cannot take the mutation lease, so writing the pending record is refused and
  // the installed state is unchanged.
  storage_ = LocalModelManagedStorage::openReadOnly(fixture_->appSupport(), FileSystem::standard());
  auto r = rig(models_);
  EXPECT_EQ(thrownBy([&] { r->candidates.prepare({}, testing::prepareRequest(candidateOf(models_.catalog))); }),
            "mutationLeaseUnavailable");
  EXPECT_EQ(state(), before);
}

// ---------------------------------------------------------------------------------------
// Commit

TEST_F(ArtifactCandidates, ACommitOfACandidateThisInstanceDidNotPrepareIsRefused) {
  auto r = rig(models_);
  const auto prepared = candidateOf(models_.catalog);
  r->candidates.prepare({}, testing::prepareRequest(prepared));
  const auto before = state();

  struct Case {
    const char* name;
    std::function<std::string()> commit;
  };
  // Each case changes one thing about the candidate, or which instance commits it. Every case must
  // fail with candidateMismatch and leave the state unchanged.
  const std::vector<Case> cases = {
      {"at the older location",
       [&] {
         auto candidate = prepared;
         candidate.managedLocation = LocalModelArtifactSetLocation::legacy();
         return thrownBy([&] { r->candidates.commit({}, testing::commitRequest(candidate)); });
       }},
      {"of another catalog",
       [&] {
         auto candidate = prepared;
         candidate.catalogFingerprint = updated_.catalog.fingerprint;
         return thrownBy([&] { r->candidates.commit({}, testing::commitRequest(candidate)); });
       }},
      {"never prepared",
       [&] { return thrownBy([&] { r->candidates.commit({}, testing::commitRequest(candidateOf(models_.catalog))); }); }},
      {"prepared by an earlier run",
       [&] {
         auto relaunched = rig(models_);
         // A new rig stands for a relaunch. It has the same durable pending record but no
         // in-memory manifest for the candidate.
         return thrownBy([&] { relaunched->candidates.commit({}, testing::commitRequest(prepared)); });
       }},
      {"the catalog changed since it was prepared",
       [&] {
         auto updated = rig(updated_);
         // The manifest is copied over, so only the catalog differs from the instance that
         // prepared the candidate.
         updated->manifests = r->manifests;
         return thrownBy([&] { updated->candidates.commit({}, testing::commitRequest(prepared)); });
       }},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.commit(), "candidateMismatch") << c.name;
    EXPECT_EQ(state(), before) << c.name;
  }

  // A cancelled phase cannot publish; the candidate stays prepared for a live one.
  auto cancelled = testing::commitRequest(prepared);
  cancelled.operation->cancel();
  // The candidate is still prepared after the refusal, so the live commit two lines below
  // succeeds.
  EXPECT_EQ(thrownBy([&] { r->candidates.commit({}, cancelled); }), "CancellationError");
  EXPECT_TRUE(isQuiescent(*cancelled.operation));
  EXPECT_EQ(state(), before);
  r->candidates.commit({}, testing::commitRequest(prepared));
  EXPECT_EQ(state().active->generationID, *prepared.managedLocation.generationID());
  // Once committed it is forgotten.
  EXPECT_EQ(thrownBy([&] { r->candidates.commit({}, testing::commitRequest(prepared)); }), "candidateMismatch");
}

TEST_F(ArtifactCandidates, ACommitWhoseBlobRemovalFailsIsCommittedAndSaysSo) {
  {
    auto first = rig(models_);
    install(*first);
  }
  bool failRemoval = true;
  auto next = rig(updated_, {[&] {
                    // Each commit and preparation of this rig runs the hook while failRemoval is
                    // set. The commit publishes first and then reports the removal failure.
                    if (failRemoval) throw LocalModelManagedStorageError::pathIdentityChanged();
                  }});
  const auto candidate = candidateOf(updated_.catalog);
  next->candidates.prepare({}, testing::prepareRequest(candidate));
  const auto request = testing::commitRequest(candidate);
  // The error says the generation was committed, so a caller will not treat the install as failed.
  EXPECT_EQ(thrownBy([&] { next->candidates.commit({}, request); }), "committed, then pathIdentityChanged");
  EXPECT_TRUE(isQuiescent(*request.operation));

  const auto committed = state();
  EXPECT_EQ(committed.active->generationID, *candidate.managedLocation.generationID());
  // The superseded polish digest is still listed as retired and its blob still exists. The next
  // preparation uses that list to finish the removal.
  EXPECT_EQ(committed.retiredArtifactSHA256, std::vector<std::string>{models_.catalog.artifact(Kind::textPolish)->sha256});
  EXPECT_TRUE(next->manifests.empty());
  EXPECT_TRUE(fs::exists(blobs() / blobName(models_, Kind::textPolish)));

  // The next preparation finishes the removal.
  failRemoval = false;
  next->candidates.prepare({}, testing::prepareRequest(candidateOf(updated_.catalog)));
  EXPECT_FALSE(fs::exists(blobs() / blobName(models_, Kind::textPolish)));
  EXPECT_TRUE(state().retiredArtifactSHA256.empty());
}

// ---------------------------------------------------------------------------------------
// Abandon

TEST_F(ArtifactCandidates, AbandonRemovesStagingOnlyAndKeepsTheRecordForResume) {
  auto r = rig(models_);
  const auto candidate = candidateOf(models_.catalog);
  const auto id = *candidate.managedLocation.generationID();
  r->candidates.prepare({}, testing::prepareRequest(candidate));
  const auto prepared = state();
  const auto published = blobNames();

  struct Case {
    const char* name;
    LocalModelPreparedCandidate candidate;
    bool cancelled;
    std::string expected;
    bool stagingRemoved;
  };
  const auto stranger = candidateOf(models_.catalog);
  auto atOlderLocation = candidate;
  atOlderLocation.managedLocation = LocalModelArtifactSetLocation::legacy();
  const std::vector<Case> cases = {
      {"older location", atOlderLocation, false, "candidateMismatch", false},
      // The pending record's staging goes even for a phase that is over.
      {"pending candidate, dead handle", candidate, true, "CancellationError", true},
      {"pending candidate", candidate, false, "ok", true},
      // A candidate that was never recorded: its staging names follow the catalog.
      {"never prepared", stranger, false, "ok", true},
  };
  for (const auto& c : cases) {
    // The older location has no generation ID, so the prepared candidate's ID names the staging
    // planted for it.
    const auto cid = c.candidate.managedLocation.generationID().value_or(id);
    // Two staging files are planted for each case, under the ID that case's abandon would clear.
    for (const auto kind : {Kind::voiceActivityDetection, Kind::textPolish}) plant(stagingOf(models_, kind, cid), "x");
    auto request = testing::abandonRequest(c.candidate);
    if (c.cancelled) request.operation->cancel();
    EXPECT_EQ(thrownBy([&] { r->candidates.abandon({}, request); }), c.expected) << c.name;
    EXPECT_TRUE(isQuiescent(*request.operation)) << c.name;
    // Only the older-location case leaves its two staging files. Every other case removes them,
    // and published blobs are never touched.
    EXPECT_EQ(blobNames().size(), published.size() + (c.stagingRemoved ? 0 : 2)) << c.name;
    EXPECT_EQ(state(), prepared) << c.name << ": abandon publishes nothing";
    // Leftover staging is removed so the next case starts from the published set alone.
    for (const auto kind : {Kind::voiceActivityDetection, Kind::textPolish}) fs::remove(blobs() / stagingOf(models_, kind, cid));
  }
  // After abandon, the rig no longer holds a manifest for the candidate, even though the durable
  // pending record remains.
  EXPECT_FALSE(r->manifests.contains(id));
  EXPECT_EQ(blobNames(), published);
}

}  // namespace
}  // namespace murmurel
