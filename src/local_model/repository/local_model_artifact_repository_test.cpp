/*
 * Checks the model artifact repository against a real managed root: which roots and older-file
 * locations it accepts, how it measures and serves the selected set, how it refuses candidates it
 * did not prepare, and how a writable measure migrates the older repository layout. The fixture
 * opens one managed storage per test and builds repositories on it with a fake downloader and a
 * fake older-file measurer. Its two hooks count full hashes and run code just before the older
 * files are retired. Tests seed state through the state store, build a fresh repository, measure
 * or resolve paths, then inspect the stored document, the write sequence and the older file names
 * left on disk.
 */
#include "local_model/repository/local_model_artifact_repository.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/cancellation.h"
#include "local_model/repository/local_model_artifact_repository_rules.h"
#include "local_model/repository/test_support/fake_artifact_set_measurer.h"
#include "local_model/repository/test_support/fake_pinned_artifact_downloader.h"
#include "local_model/repository/test_support/repository_fixture.h"
#include "local_model/repository/test_support/repository_outcomes.h"
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "local_model/storage/local_model_state_commit_test_support.h"
#include "local_model/storage/local_model_state_test_support.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;
using Kind = LocalModelArtifactKind;
using Mode = LocalModelArtifactRepositoryMode;
using Repository = LocalModelArtifactRepository;
using File = LocalModelManagedStateFile;
using testing::liveOperation;
using testing::thrownBy;

// The shared fixture. Every repository it builds shares `storage_`, so a state published through
// `store` is what the next repository reads. Configurations capture `this`, so the hooks see the
// fixture's counters and callback as they are when they fire.
class ArtifactRepository : public testing::BuiltManagedRootTest {
 protected:
  void SetUp() override {
    BuiltManagedRootTest::SetUp();
    // A skipped base setup has no usable root, so nothing is opened or configured.
    if (IsSkipped()) return;
    // Opened once and kept for the whole test; the migration and removal tests depend on this
    // storage allowing mutation.
    storage_ = openStorage();
    downloader_->folder = fixture_->appSupport();
    // By default the measurer reports speech recognition as missing. Tests that reach the older
    // files compare the repository's answer against this canned result.
    measurer_->result.artifacts = {{Kind::speechRecognition, LocalModelArtifactMeasurement::missing()}};
  }

  fs::path root() const { return fixture_->root(); }
  fs::path home() const { return fixture_->appSupport().parent_path() / "home"; }

  // Builds a fresh configuration each call, because constructing a repository moves the
  // configuration away.
  Repository::Configuration configuration(Mode mode, std::shared_ptr<LocalModelManagedStorage> storage) {
    Repository::Configuration configuration;
    configuration.rootDirectory = root();
    configuration.legacyArtifactURLs = world_.legacyURLs(home());
    configuration.catalog = world_.catalog;
    configuration.downloader = downloader_;
    configuration.legacyMeasurer = measurer_;
    configuration.stateStorage = std::move(storage);
    configuration.mode = mode;
    // Every full hash of a blob bumps `fullHashes_`; tests reset it to zero before an action that
    // is expected to reuse recorded identities.
    configuration.afterFullHash = [this] { ++fullHashes_; };
    // The callback is read when the hook fires, not when the configuration is built, so a test may
    // install `beforeRetirement_` after calling `repository()`; an empty callback does nothing.
    configuration.beforeLegacyRetirement = [this] {
      if (beforeRetirement_) beforeRetirement_();
    };
    return configuration;
  }

  // Writable is the default because most tests exercise the path that may write or remove files.
  std::unique_ptr<Repository> repository(Mode mode = Mode::writable) {
    return std::make_unique<Repository>(configuration(mode, storage_));
  }

  void publishAllBlobs() const {
    for (const auto& artifact : world_.catalog.artifacts) world_.publishBlob(root(), artifact.kind);
  }

  void store(const LocalModelRepositoryState& state) const {
    // Publishes under the current catalog fingerprint, which makes that fingerprint the authority
    // of the written envelope.
    LocalModelArtifactRepositoryStateStore(storage_).publish(state, *liveOperation(), world_.catalog.fingerprint);
  }
  std::optional<LocalModelRepositoryState> stored() const {
    // Empty when no repository document has been written, as opposed to a written empty state.
    return LocalModelArtifactRepositoryStateStore(storage_).loadIfPresent();
  }
  // The envelope manifest of the latest write of the repository document: of the two
  // envelopes, the one with the higher sequence.
  LocalModelStateEnvelopeDocument latestEnvelope() const {
    const auto first = testing::readManifest(fixture_->active(File::artifactRepository));
    const auto second = testing::readManifest(fixture_->inactive(File::artifactRepository));
    // On equal sequences the active envelope is taken.
    return first.body.sequence >= second.body.sequence ? first : second;
  }
  // Advances by one with every write of the repository document.
  std::uint64_t writes() const { return latestEnvelope().body.sequence; }
  // The catalog fingerprint recorded with the latest write, or an empty string when that envelope
  // carries none.
  std::string authorityFingerprint() const { return latestEnvelope().body.catalogFingerprint.value_or(""); }

  LocalModelArtifactSetMeasurementRequest request(LocalModelTrustSubject subject = LocalModelTrustSubject::selected()) {
    // Measures under the fixture's live operation: its fence, the fence's current generation and
    // its handle, so cancelling `live_` or invalidating its fence makes the next measure fail.
    return {std::move(subject), world_.catalog, live_.fence->generation(), live_.fence, live_.handle, std::nullopt};
  }
  LocalModelArtifactSetMeasurement measureSelected(Repository& repository) { return repository.measure({}, request()); }

  LocalModelPreparedCandidate candidateAt(LocalModelArtifactSetLocation location) const {
    // Each call mints a new identifier, so the candidate can never match anything this repository
    // prepared.
    return {live_.fence->generation(), world_.catalog.fingerprint, location, Uuid::random()};
  }

  // Set in SetUp and reset only by the test that checks construction without storage.
  std::shared_ptr<LocalModelManagedStorage> storage_;
  testing::RepositoryWorld world_ = testing::RepositoryWorld::make();
  std::shared_ptr<testing::FakePinnedArtifactDownloader> downloader_ =
      std::make_shared<testing::FakePinnedArtifactDownloader>();
  std::shared_ptr<testing::FakeArtifactSetMeasurer> measurer_ = std::make_shared<testing::FakeArtifactSetMeasurer>();
  testing::LiveOperation live_;
  int fullHashes_ = 0;
  std::function<void()> beforeRetirement_;
};

// --- Construction ------------------------------------------------------------------

TEST_F(ArtifactRepository, OnlyAnAbsoluteRootNamedLocalModelsV1WithoutDotComponentsIsAccepted) {
  // The root must be absolute, have no `.` or `..` component, and end in exactly `LocalModelsV1`,
  // compared case-sensitively.
  const std::string parent = fixture_->appSupport().string();
  struct Case {
    std::string root;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {parent + "/LocalModelsV1", "ok"},
      // Only the last component is compared, so a trailing slash names the same folder.
      {parent + "/LocalModelsV1/", "ok"},
      {parent + "//LocalModelsV1//", "ok"},
      {parent + "/../MURMUREL/LocalModelsV1", "unsafeManagedRoot"},
      {parent + "/./LocalModelsV1", "unsafeManagedRoot"},
      {parent + "/LocalModelsV1/..", "unsafeManagedRoot"},
      {parent + "/LocalModelsV1/.", "unsafeManagedRoot"},
      {"MURMUREL/LocalModelsV1", "unsafeManagedRoot"},
      {parent + "/LocalModelsV2", "unsafeManagedRoot"},
      {parent + "/localmodelsv1", "unsafeManagedRoot"},
      {"/", "unsafeManagedRoot"},
      {"", "unsafeManagedRoot"},
  };
  // A fresh read-only configuration per case; only the root differs.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.root);
    auto config = configuration(Mode::readOnly, storage_);
    config.rootDirectory = c.root;
    // `thrownBy` yields the name of what was thrown, and "ok" when construction succeeds.
    EXPECT_EQ(thrownBy([&] { Repository repository(std::move(config)); }), c.outcome);
  }
}

TEST_F(ArtifactRepository, ATrailingSlashServesTheSameBlobPaths) {
  publishAllBlobs();
  // An active generation of the current catalog, so `paths` must serve the managed blobs rather
  // than the older locations.
  store({2, world_.manifestOfBlobs(root(), Uuid::random()), std::nullopt, {}, std::nullopt});
  auto config = configuration(Mode::readOnly, storage_);
  // The same root as the fixture's, only with a trailing slash.
  config.rootDirectory = root().string() + "/";
  Repository repository(std::move(config));
  const auto paths = repository.paths({}, LocalModelTrustSubject::selected());
  EXPECT_EQ(paths.speechRecognition, world_.blobPath(root(), Kind::speechRecognition));
  EXPECT_EQ(paths.textPolish, world_.blobPath(root(), Kind::textPolish));
}

// The storage is handed in: a repository never opens the managed root on its own.
TEST_F(ArtifactRepository, WithoutAStorageItIsNotBuiltAndTheRootStaysFree) {
  // Dropping the fixture's storage makes the later open check meaningful: no other handle holds
  // the root.
  storage_.reset();
  EXPECT_THROW(std::make_unique<Repository>(configuration(Mode::writable, nullptr)), std::invalid_argument);
  // A failed construction leaves the root openable, showing the repository did not open or lock
  // it.
  EXPECT_EQ(fixture_->openOutcome(), "ok");
}

TEST_F(ArtifactRepository, OnlyStorageThatAllowsMutationFinishesInterruptedRemovals) {
  // Leaves two interrupted removals in the blob folder: a staging download and a file already
  // renamed into quarantine.
  const fs::path blobs = root() / "blobs";
  const std::string digest = world_.pin(Kind::speechRecognition).sha256;
  const std::string staging = "." + digest + "." + Uuid::random().toString() + ".download";
  testing::writeFile(blobs / "doomed", "leftover", 0600);
  struct stat status {};
  ASSERT_EQ(::lstat((blobs / "doomed").c_str(), &status), 0);
  // The quarantine name is derived from the file's device, inode and size as `lstat` reports them,
  // plus a random identifier.
  const std::string quarantine = LocalModelManagedArtifactStore::removalQuarantineName(status.st_dev, status.st_ino,
                                                                                       status.st_size, Uuid::random());
  fs::rename(blobs / "doomed", blobs / quarantine);
  testing::writeFile(blobs / staging, "partial", 0600);

  const auto readOnly = LocalModelManagedStorage::openReadOnly(fixture_->appSupport(), FileSystem::standard());
  ASSERT_TRUE(readOnly);
  (void)std::make_unique<Repository>(configuration(Mode::writable, readOnly));
  EXPECT_EQ(testing::namesIn(blobs), (std::vector<std::string>{staging, quarantine}));

  (void)repository(Mode::readOnly);
  EXPECT_EQ(testing::namesIn(blobs), std::vector<std::string>{});
}

TEST_F(ArtifactRepository, TheOlderFileMeasurerIsInferredOnlyFromTheStandardLocations) {
  const fs::path anyHome = "/srv/people/ada";
  const auto standard = world_.legacyURLs(anyHome);
  // The measurer is derived from the older file locations alone, by recognising them as the
  // standard layout under some home.
  const auto measurer = Repository::inferredLegacyMeasurer(standard);
  EXPECT_EQ(measurer->folders(), LocalModelLegacyFolders::standard(anyHome));
  // The expected chunk size is 4 MiB, that is 4 × 1024 × 1024 bytes.
  EXPECT_EQ(measurer->chunkSize(), 4'194'304u);
  // A data folder the user moved ($XDG_DATA_HOME) is followed.
  const LocalModelLegacyFolders moved{anyHome, "/data/ada"};
  EXPECT_EQ(Repository::inferredLegacyMeasurer(legacyArtifactURLs(moved))->folders(), moved);

  struct Case {
    const char* name;
    std::function<void(std::map<Kind, fs::path>&)> change;
  };
  // Each case moves or drops one location so it no longer fits the standard layout. Inference
  // rejects it, and so does a constructor left without a measurer.
  const std::vector<Case> cases = {
      {"polish elsewhere", [](auto& urls) { urls[Kind::textPolish] = "/srv/people/ada/model.litertlm"; }},
      {"polish in another folder of the home",
       [](auto& urls) { urls[Kind::textPolish] = "/srv/people/ada/.litert-lm/models/other/model.litertlm"; }},
      {"voice activity in another data folder",
       [](auto& urls) { urls[Kind::voiceActivityDetection] = "/data/ada/MURMUREL/Models/ggml-silero-v5.1.2.bin"; }},
      {"no speech location", [](auto& urls) { urls.erase(Kind::speechRecognition); }},
      {"no voice-activity location", [](auto& urls) { urls.erase(Kind::voiceActivityDetection); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto urls = standard;
    c.change(urls);
    EXPECT_EQ(thrownBy([&] { (void)Repository::inferredLegacyMeasurer(urls); }), "unsafeArtifact");
    auto config = configuration(Mode::readOnly, storage_);
    config.legacyArtifactURLs = urls;
    // With no measurer given, construction must infer one, and so fails the same way.
    config.legacyMeasurer = nullptr;
    EXPECT_EQ(thrownBy([&] { Repository repository(std::move(config)); }), "unsafeArtifact");
  }
}

// --- Measuring the selected set ----------------------------------------------------

TEST_F(ArtifactRepository, WithoutAnActiveGenerationTheOlderFilesAreMeasuredAndUnfinishedWorkMeansResume) {
  publishAllBlobs();
  const std::string retired = world_.pin(Kind::speechRecognition).sha256;
  const LocalModelPendingCandidate pending{2, Uuid::random(), world_.catalog.fingerprint, {}};
  struct Case {
    const char* name;
    LocalModelRepositoryState state;
    bool resume;
  };
  // Only "nothing recorded" has no unfinished work. A pending record, retired hashes or a
  // retirement record each make the measurement ask to resume.
  const std::vector<Case> cases = {
      {"nothing recorded", {}, false},
      {"a pending record", {2, std::nullopt, pending, {}, std::nullopt}, true},
      {"retired hashes", {2, std::nullopt, std::nullopt, {retired}, std::nullopt}, true},
      {"a retirement record",
       {2, std::nullopt, std::nullopt, {}, LocalModelLegacyRepositoryRetirement{{{"pending.json", {1, 2, 0}}}, {}, {}}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store(c.state);
    // Cleared per case so the size check counts only this case's call.
    measurer_->requests.clear();
    const auto measurement = measureSelected(*repository(Mode::readOnly));
    ASSERT_EQ(measurer_->requests.size(), 1u);
    // Without an active generation, the older files are measured by handing the very same request
    // to the measurer, whose result is passed through.
    EXPECT_EQ(measurer_->requests.front(), request());
    EXPECT_EQ(measurement.location, measurer_->result.location);
    EXPECT_EQ(measurement.artifacts, measurer_->result.artifacts);
    EXPECT_EQ(measurement.recoveryIntent, c.resume ? std::optional(LocalModelRecoveryIntent::resume) : std::nullopt);
  }
  // A read-only measure removes no retired blob.
  EXPECT_TRUE(fs::exists(world_.blobPath(root(), Kind::speechRecognition)));
}

TEST_F(ArtifactRepository, AnActiveGenerationIsMeasuredFromItsBlobsWithoutRehashingUnchangedOnes) {
  publishAllBlobs();
  const auto manifest = world_.manifestOfBlobs(root(), Uuid::random());
  const LocalModelPendingCandidate pending{2, Uuid::random(), world_.catalog.fingerprint, {}};
  for (const bool withPending : {false, true}) {
    SCOPED_TRACE(withPending ? "with a pending record" : "alone");
    // The same manifest alone and with a pending record; only the recovery intent should differ.
    store({2, manifest, withPending ? std::optional(pending) : std::nullopt, {}, std::nullopt});
    measurer_->requests.clear();
    fullHashes_ = 0;
    const auto measurement = measureSelected(*repository(Mode::readOnly));
    EXPECT_TRUE(measurer_->requests.empty());
    // Zero full hashes shows unchanged blobs are measured from their recorded identities.
    EXPECT_EQ(fullHashes_, 0);
    EXPECT_EQ(measurement.location, LocalModelArtifactSetLocation::managed(manifest.generationID));
    for (const auto kind : kLocalModelRequiredArtifactKinds) {
      EXPECT_EQ(measurement.artifacts.at(kind).identity, manifest.artifact(kind)->identity());
    }
    EXPECT_EQ(measurement.recoveryIntent, withPending ? std::optional(LocalModelRecoveryIntent::resume) : std::nullopt);
  }

  // A blob that is gone is missing; a generation of another catalog reads no file at all.
  fs::remove(world_.blobPath(root(), Kind::voiceActivityDetection));
  // One missing blob makes only its own kind absent.
  auto measurement = measureSelected(*repository(Mode::readOnly));
  EXPECT_FALSE(measurement.artifacts.at(Kind::voiceActivityDetection).isPresent());
  EXPECT_TRUE(measurement.artifacts.at(Kind::textPolish).isPresent());

  auto foreign = manifest;
  // A fingerprint differing from the catalog's makes the generation foreign.
  foreign.catalogFingerprint = std::string(64, 'e');
  store({2, foreign, std::nullopt, {}, std::nullopt});
  fs::remove(world_.blobPath(root(), Kind::speechRecognition));
  measurement = measureSelected(*repository(Mode::readOnly));
  // Every kind is absent, including text polish whose blob is still on disk, so nothing of a
  // foreign generation is read.
  for (const auto kind : kLocalModelRequiredArtifactKinds) EXPECT_FALSE(measurement.artifacts.at(kind).isPresent());
}

TEST_F(ArtifactRepository, AWritableMeasureRemovesRetiredBlobsWithoutRewritingTheDocument) {
  publishAllBlobs();
  const std::string retired = world_.pin(Kind::speechRecognition).sha256;
  // Only retired hashes are recorded; the speech blob that they name is still on disk.
  store({2, std::nullopt, std::nullopt, {retired}, std::nullopt});
  const auto before = writes();

  const auto measurement = measureSelected(*repository(Mode::writable));
  EXPECT_FALSE(fs::exists(world_.blobPath(root(), Kind::speechRecognition)));
  EXPECT_TRUE(fs::exists(world_.blobPath(root(), Kind::textPolish)));
  // Nothing else is unfinished once the blobs are gone.
  EXPECT_EQ(measurement.recoveryIntent, std::nullopt);
  // Removing retired blobs leaves the write sequence unchanged, and the stored list still names
  // the removed hash.
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(stored()->retiredArtifactSHA256, std::vector<std::string>{retired});
}

TEST_F(ArtifactRepository, AnInvalidDocumentOrADeadOperationMeasuresNothing) {
  // A document whose retired hash is rejected as malformed; neither mode measures anything from
  // it.
  store({2, std::nullopt, std::nullopt, {std::string(64, 'A')}, std::nullopt});
  for (const auto mode : {Mode::readOnly, Mode::writable}) {
    EXPECT_EQ(thrownBy([&] { measureSelected(*repository(mode)); }), "malformedManifest");
  }
  EXPECT_TRUE(measurer_->requests.empty());

  store({});
  // A cancelled handle stops the measure before the measurer is asked.
  live_.handle->cancel();
  EXPECT_EQ(thrownBy([&] { measureSelected(*repository()); }), "CancellationError");
  // A fresh live operation, whose fence is then invalidated: a stale fence is a cancellation too.
  live_ = {};
  live_.fence->invalidate();
  EXPECT_EQ(thrownBy([&] { measureSelected(*repository()); }), "CancellationError");
  EXPECT_TRUE(measurer_->requests.empty());
}

// --- Candidates and serving paths --------------------------------------------------

TEST_F(ArtifactRepository, ACandidateThisInstanceDidNotPrepareIsNeitherMeasuredNorServed) {
  publishAllBlobs();
  // A candidate whose preparation was interrupted before a relaunch: only its pending
  // record is left, and a new repository instance knows nothing else of it.
  const Uuid interrupted = Uuid::random();
  // The pending record names `interrupted`, but this repository instance never prepared it.
  store({2,
         world_.manifestOfBlobs(root(), Uuid::random()),
         LocalModelPendingCandidate{2, interrupted, world_.catalog.fingerprint, {}},
         {},
         std::nullopt});
  const auto reconstructed = repository(Mode::writable);
  // Both a managed candidate matching the pending record and a candidate at the older location are
  // refused.
  for (const auto& location :
       {LocalModelArtifactSetLocation::managed(interrupted), LocalModelArtifactSetLocation::legacy()}) {
    const auto subject = LocalModelTrustSubject::candidate(candidateAt(location));
    EXPECT_EQ(thrownBy([&] { reconstructed->measure({}, request(subject)); }), "candidateNotPrepared");
    EXPECT_EQ(thrownBy([&] { reconstructed->paths({}, subject); }), "candidateNotPrepared");
  }
  // The interruption shows as the intent to resume.
  EXPECT_EQ(measureSelected(*reconstructed).recoveryIntent, LocalModelRecoveryIntent::resume);
}

TEST_F(ArtifactRepository, TheSelectedSetIsServedFromItsBlobsOrTheOlderLocations) {
  const auto repository = this->repository(Mode::writable);
  const auto legacy = repository->paths({}, LocalModelTrustSubject::selected());
  // With no state stored, the selected set is served from the older locations as configured.
  EXPECT_EQ(legacy, (LocalModelArtifactPaths{world_.legacyURLs(home())[Kind::speechRecognition],
                                             world_.legacyURLs(home())[Kind::voiceActivityDetection],
                                             world_.legacyURLs(home())[Kind::textPolish]}));

  publishAllBlobs();
  auto manifest = world_.manifestOfBlobs(root(), Uuid::random());
  store({2, manifest, std::nullopt, {}, std::nullopt});
  const auto served = repository->paths({}, LocalModelTrustSubject::selected());
  // Managed blobs are named by their digest. Text polish alone carries a `.litertlm` suffix.
  EXPECT_EQ(served, (LocalModelArtifactPaths{root() / "blobs" / world_.pin(Kind::speechRecognition).sha256,
                                             root() / "blobs" / world_.pin(Kind::voiceActivityDetection).sha256,
                                             root() / "blobs" / (world_.pin(Kind::textPolish).sha256 + ".litertlm")}));

  // A generation of another catalog is refused for serving, unlike measuring, which reports it as
  // absent.
  manifest.catalogFingerprint = std::string(64, 'e');
  store({2, manifest, std::nullopt, {}, std::nullopt});
  EXPECT_EQ(thrownBy([&] { repository->paths({}, LocalModelTrustSubject::selected()); }), "candidateMismatch");

  store({});
  auto config = configuration(Mode::readOnly, storage_);
  // The configuration still holds the fake measurer, so construction succeeds. Resolving the older
  // paths then fails on the missing location.
  config.legacyArtifactURLs.erase(Kind::voiceActivityDetection);
  EXPECT_EQ(thrownBy([&] { Repository(std::move(config)).paths({}, LocalModelTrustSubject::selected()); }),
            "unsafeArtifact");
}

// --- Migration of the older layout ---------------------------------------------------

class ArtifactRepositoryMigration : public ArtifactRepository {
 protected:
  // Every migration test starts with all blobs published and an older active generation and
  // pending record in memory. Each test writes the older layout itself.
  void SetUp() override {
    ArtifactRepository::SetUp();
    if (IsSkipped()) return;
    publishAllBlobs();
    oldActive_ = world_.recordedManifest(Uuid::random(), world_.catalog.fingerprint);
    oldPending_ = LocalModelPendingCandidate{2, Uuid::random(), world_.catalog.fingerprint, {}};
  }

  // Each call builds a fresh writable repository, so no state carries over between runs except
  // what was stored on disk.
  LocalModelArtifactSetMeasurement migrate() { return measureSelected(*repository(Mode::writable)); }
  std::string migrateOutcome() {
    return thrownBy([&] { migrate(); });
  }

  std::string layoutNames() const { return testing::legacyNamesIn(root()); }
  std::string fullLayoutNames() const {
    // The names left by a complete older layout; the generation file is named by the lower-case
    // identifier of the old active generation.
    return "active.json generations generations/" + testing::lowerCaseUuid(oldActive_.generationID) +
           ".json pending.json";
  }

  LocalModelGenerationManifest oldActive_;
  LocalModelPendingCandidate oldPending_;
};

TEST_F(ArtifactRepositoryMigration, NoDocumentAndNoOlderLayoutGiveTheEmptyStateAndWriteNothing) {
  const auto measurement = migrate();
  EXPECT_EQ(measurement.location, LocalModelArtifactSetLocation::legacy());
  // With nothing to migrate the repository document is never written, not even as an empty state.
  EXPECT_EQ(fixture_->readOutcome(File::artifactRepository), "nothing");
  EXPECT_EQ(fullHashes_, 0);
}

TEST_F(ArtifactRepositoryMigration, AnOlderLayoutIsVerifiedWrittenWithItsRecordRetiredAndWrittenAgain) {
  testing::writeLegacyLayout(root(), oldActive_, oldPending_);
  // Loaded beforehand so the test knows the retirement record that write 1 should carry.
  const auto snapshot = LocalModelManagedStorageLegacyRepository::load(testing::openTestFolder(root()));
  ASSERT_TRUE(snapshot);

  std::optional<LocalModelRepositoryState> atRetirement;
  std::string namesAtRetirement;
  bool lockFreeWhileHashing = true;
  // Runs after write 1 and before any older file is removed, capturing both the stored state and
  // the names still present.
  beforeRetirement_ = [&] {
    atRetirement = stored();
    namesAtRetirement = layoutNames();
  };
  int hashes = 0;
  auto config = configuration(Mode::writable, storage_);
  config.afterFullHash = [&] {
    ++hashes;
    // The check runs on another thread, so a lock held by the measuring thread makes `try_lock`
    // fail instead of relocking from the owner.
    std::thread([&] {
      if (storage_->mutationLock().try_lock()) {
        storage_->mutationLock().unlock();
      } else {
        lockFreeWhileHashing = false;
      }
    }).join();
  };
  const auto measurement = Repository(std::move(config)).measure({}, request());

  // Write 1: the fully verified state with the record of the files to retire.
  LocalModelRepositoryState expected{
      2, world_.manifestOfBlobs(root(), oldActive_.generationID), oldPending_, {}, snapshot->retirement};
  ASSERT_TRUE(atRetirement);
  EXPECT_EQ(*atRetirement, expected);
  EXPECT_EQ(namesAtRetirement, fullLayoutNames());
  // Retired, then write 2 without the record.
  expected.legacyRetirement.reset();
  EXPECT_EQ(stored(), expected);
  EXPECT_EQ(layoutNames(), "none");
  // One full hash per published blob, and the three blobs are hashed once in total across both
  // writes.
  EXPECT_EQ(hashes, 3);
  EXPECT_TRUE(lockFreeWhileHashing);
  EXPECT_EQ(measurement.location, LocalModelArtifactSetLocation::managed(oldActive_.generationID));
  // The carried-over pending record leaves work to resume.
  EXPECT_EQ(measurement.recoveryIntent, LocalModelRecoveryIntent::resume);
  // Each write took a permit of its own; the measurement's handle is still live.
  EXPECT_TRUE(live_.handle->isActive());

  // A second migration finds nothing to do.
  const auto before = writes();
  migrate();
  EXPECT_EQ(writes(), before);
}

TEST_F(ArtifactRepositoryMigration, ARecordedRetirementIsFinishedInOneWriteEvenWhenTheFilesAreGone) {
  for (const bool filesStillThere : {true, false}) {
    SCOPED_TRACE(filesStillThere ? "files present" : "files gone");
    testing::writeLegacyLayout(root(), oldActive_, oldPending_);
    const auto snapshot = LocalModelManagedStorageLegacyRepository::load(testing::openTestFolder(root()));
    ASSERT_TRUE(snapshot);
    // The files-gone case retires the older metadata first, as a run stopped after the removal but
    // before write 2 would leave it.
    if (!filesStillThere) storage_->retireLegacyRepositoryMetadata(snapshot->retirement);
    LocalModelRepositoryState recorded{
        2, world_.manifestOfBlobs(root(), oldActive_.generationID), std::nullopt, {}, snapshot->retirement};
    store(recorded);
    const auto before = writes();
    fullHashes_ = 0;

    migrate();
    recorded.legacyRetirement.reset();
    EXPECT_EQ(stored(), recorded);
    // Exactly one write drops the record, whether or not the files were still there.
    EXPECT_EQ(writes(), before + 1);
    EXPECT_EQ(layoutNames(), "none");
    // The active generation came from the document, not from hashing.
    EXPECT_EQ(fullHashes_, 0);
  }
}

TEST_F(ArtifactRepositoryMigration, AStoredDocumentWinsOverAnOlderLayoutBesideIt) {
  const auto documentActive = world_.recordedManifest(Uuid::random(), world_.catalog.fingerprint);
  const LocalModelRepositoryState current{2, documentActive, std::nullopt, {}, std::nullopt};

  // Unreadable older files leave the document alone.
  store(current);
  // The older layout here has no pending record, and its `active.json` readable by others is
  // refused.
  testing::writeLegacyLayout(root(), oldActive_, std::nullopt);
  fs::permissions(root() / "active.json", fs::perms(0644));
  auto before = writes();
  migrate();
  EXPECT_EQ(writes(), before);
  EXPECT_EQ(stored(), current);
  // The expected names are the full layout cut before " pending.json", as nothing was removed.
  EXPECT_EQ(layoutNames(), fullLayoutNames().substr(0, fullLayoutNames().rfind(" pending.json")));

  // Readable ones are retired after the document's own active generation is re-verified
  // (the older files' contents are not taken over).
  fs::permissions(root() / "active.json", fs::perms(0600));
  testing::writeLegacyLayout(root(), std::nullopt, oldPending_);
  std::optional<LocalModelRepositoryState> atRetirement;
  // Used only to see that a retirement record was written before the files went.
  beforeRetirement_ = [&] { atRetirement = stored(); };
  before = writes();
  migrate();
  LocalModelRepositoryState expected{
      2, world_.manifestOfBlobs(root(), documentActive.generationID), std::nullopt, {}, std::nullopt};
  EXPECT_EQ(stored(), expected);
  ASSERT_TRUE(atRetirement);
  EXPECT_TRUE(atRetirement->legacyRetirement);
  // Two writes: one holding the retirement record, then one without it.
  EXPECT_EQ(writes(), before + 2);
  EXPECT_EQ(layoutNames(), "none");
}

TEST_F(ArtifactRepositoryMigration, WhatCannotBeVerifiedIsNeitherWrittenNorRetired) {
  const std::string polishName = LocalModelManagedArtifactStore::finalName(world_.pin(Kind::textPolish));
  struct Case {
    const char* name;
    std::function<void()> arrange;
    const char* outcome;
  };
  const std::vector<Case> cases = {
      {"polish blob missing", [&] { fs::remove(root() / "blobs" / polishName); }, "integrityFailure"},
      {"polish blob only under its bare digest",
       [&] { fs::rename(root() / "blobs" / polishName, root() / "blobs" / world_.pin(Kind::textPolish).sha256); },
       "integrityFailure"},
      {"speech blob with other bytes",
       [&] {
         auto bytes = world_.contents.at(Kind::speechRecognition);
         // Flips the lowest bit of one byte: same size, different digest.
         bytes[7] ^= 1;
         testing::rewriteInPlace(world_.blobPath(root(), Kind::speechRecognition), bytes);
       },
       "integrityFailure"},
      {"vad blob readable by others",
       [&] { fs::permissions(world_.blobPath(root(), Kind::voiceActivityDetection), fs::perms(0644)); },
       "unsafePermissions"},
      {"active.json readable by others", [&] { fs::permissions(root() / "active.json", fs::perms(0644)); },
       "unsafePermissions"},
      {"active.json as a link to a good copy",
       [&] {
         fs::rename(root() / "active.json", root() / "elsewhere.json");
         fs::create_symlink(root() / "elsewhere.json", root() / "active.json");
       },
       "symbolicLinkDetected"},
      {"a pending record claiming this catalog with too few hashes",
       [&] {
         // Claims this catalog but lists only one hash, so the record cannot match it.
         oldPending_.artifactSHA256 = {world_.pin(Kind::textPolish).sha256};
         testing::writeLegacyLayout(root(), std::nullopt, oldPending_);
       },
       "candidateMismatch"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The storage holds "blobs" open, so the folder stays and only its entries go.
    for (const auto& entry : fs::directory_iterator(root() / "blobs")) fs::remove(entry.path());
    publishAllBlobs();
    // Undoes the short hash list an earlier case set on the shared member.
    oldPending_.artifactSHA256.clear();
    fs::remove(root() / "active.json");
    // Left by the symlink case; removing it keeps the older names as the full layout.
    fs::remove(root() / "elsewhere.json");
    testing::writeLegacyLayout(root(), oldActive_, oldPending_);
    c.arrange();
    EXPECT_EQ(migrateOutcome(), c.outcome);
    // On every failure no repository document is written and every older file stays.
    EXPECT_EQ(fixture_->readOutcome(File::artifactRepository), "nothing");
    EXPECT_EQ(layoutNames(), fullLayoutNames());
  }
}

TEST_F(ArtifactRepositoryMigration, WhatNeedsNoHashingIsTakenOverAsRecorded) {
  // Only a pending record of another catalog: published under that record's fingerprint.
  oldPending_.catalogFingerprint = std::string(64, 'e');
  // Hashes of another catalog are not checked against the pins, so they are taken over exactly as
  // written.
  oldPending_.artifactSHA256 = {std::string(64, '1'), std::string(64, '2')};
  testing::writeLegacyLayout(root(), std::nullopt, oldPending_);
  migrate();
  EXPECT_EQ(stored(), (LocalModelRepositoryState{2, std::nullopt, oldPending_, {}, std::nullopt}));
  // The write is authorised under the record's own fingerprint rather than the current catalog's.
  EXPECT_EQ(authorityFingerprint(), oldPending_.catalogFingerprint);
  EXPECT_EQ(fullHashes_, 0);
  EXPECT_EQ(layoutNames(), "none");
}

TEST_F(ArtifactRepositoryMigration, AnActiveGenerationOfAnotherCatalogIsTakenOverWithoutHashing) {
  const auto foreign = world_.recordedManifest(Uuid::random(), std::string(64, 'e'));
  testing::writeLegacyLayout(root(), foreign, std::nullopt);
  const auto measurement = migrate();
  EXPECT_EQ(stored(), (LocalModelRepositoryState{2, foreign, std::nullopt, {}, std::nullopt}));
  EXPECT_EQ(authorityFingerprint(), foreign.catalogFingerprint);
  EXPECT_EQ(fullHashes_, 0);
  // The taken-over foreign generation serves none of the current catalog's kinds.
  for (const auto kind : kLocalModelRequiredArtifactKinds) EXPECT_FALSE(measurement.artifacts.at(kind).isPresent());
}

TEST_F(ArtifactRepositoryMigration, AReadOnlyRepositoryOrStorageNeverMigrates) {
  testing::writeLegacyLayout(root(), oldActive_, oldPending_);
  // A read-only repository measures without writing or retiring anything.
  measureSelected(*repository(Mode::readOnly));
  EXPECT_EQ(fixture_->readOutcome(File::artifactRepository), "nothing");

  const auto readOnly = LocalModelManagedStorage::openReadOnly(fixture_->appSupport(), FileSystem::standard());
  // A writable repository over read-only storage fails to get the mutation lease instead of
  // migrating.
  EXPECT_EQ(thrownBy([&] { Repository(configuration(Mode::writable, readOnly)).measure({}, request()); }),
            "mutationLeaseUnavailable");
  EXPECT_EQ(fixture_->readOutcome(File::artifactRepository), "nothing");
  EXPECT_EQ(layoutNames(), fullLayoutNames());
}

}  // namespace
}  // namespace murmurel
