/*
 * Implements the repository's construction, measurement, serving paths and prepared-candidate
 * lookup, serialized by actorLock_. The constructor validates the managed root, then builds the
 * blob store, state store and importer over the configured storage. It routes the importer's
 * downloads through ActorReleasingDownloader, so a prepare can drop the lock while bytes arrive.
 * measure and paths pick their source in order: a prepared candidate's manifest, then the active
 * generation in the stored state, then the older installation's files. In writable mode, measure
 * first migrates legacy state and removes retired blobs.
 */
#include "local_model/repository/local_model_artifact_repository.h"

#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "base/cancellation.h"
#include "local_model/repository/local_model_artifact_repository_rules.h"
#include "local_model/storage/local_model_artifact_repository_error.h"

namespace murmurel {
namespace {

using Error = LocalModelArtifactRepositoryError;

constexpr std::string_view kManagedRootName = "LocalModelsV1";

// The root as a path without "." or ".." pieces, empty pieces and trailing slashes
// dropped; unsafeManagedRoot when it is not absolute or not named "LocalModelsV1".
std::filesystem::path checkedRoot(const std::filesystem::path& root) {
  // Works on the native string, so an empty or relative path is rejected before any splitting.
  const std::string& text = root.native();
  if (text.empty() || text.front() != '/') throwArtifactRepositoryError(Error::unsafeManagedRoot);
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  // Using <= lets the piece after the last slash be read, and a trailing slash then yields an
  // empty piece that is dropped. For example, "/var//m/LocalModelsV1/" gives the pieces var, m and
  // LocalModelsV1.
  while (start <= text.size()) {
    const std::size_t end = std::min(text.find('/', start), text.size());
    const std::string_view piece(text.data() + start, end - start);
    // Dot pieces are rejected outright rather than resolved, so "/a/../LocalModelsV1" fails even
    // though it would normalize to an acceptable path.
    if (piece == "." || piece == "..") throwArtifactRepositoryError(Error::unsafeManagedRoot);
    if (!piece.empty()) pieces.push_back(piece);
    start = end + 1;
  }
  // Only the last piece must match the managed root name. "/" alone has no pieces and fails.
  if (pieces.empty() || pieces.back() != kManagedRootName) throwArtifactRepositoryError(Error::unsafeManagedRoot);
  std::filesystem::path cleaned = "/";
  // Rebuilt from the kept pieces, so the example above becomes "/var/m/LocalModelsV1".
  for (const auto piece : pieces) cleaned /= std::string(piece);
  return cleaned;
}

}  // namespace

class LocalModelArtifactRepository::ActorReleasingDownloader final : public LocalModelPinnedArtifactDownloading {
 public:
  explicit ActorReleasingDownloader(LocalModelArtifactRepository& repository) : repository_(repository) {}

  LocalModelOwnedDownloadedFile download(std::stop_token token, const LocalModelPinnedArtifact& artifact,
                                         const Progress& progress) override {
    // Called by the prepare that set the pointer, on its own thread.
    std::unique_lock<std::mutex>* held = repository_.preparingActorLock_;
    // When no prepare holds the actor lock, the call passes straight through to the configured
    // downloader.
    if (!held || !held->owns_lock()) return repository_.downloader_->download(std::move(token), artifact, progress);
    // A download touches nothing of the repository: measurements and serving paths are
    // answered while it runs. The prepare takes the actor back before it goes on, also
    // when the download throws.
    struct Retake {
      std::unique_lock<std::mutex>& lock;
      // Relocks on every exit from download, including an exception, so the prepare continues with
      // the lock it expects to hold.
      ~Retake() { lock.lock(); }
    };
    // Unlocked before Retake exists, so its destructor relocks only a lock that was actually
    // released here.
    held->unlock();
    const Retake retake{*held};
    return repository_.downloader_->download(std::move(token), artifact, progress);
  }

 private:
  LocalModelArtifactRepository& repository_;
};

LocalModelArtifactRepository::~LocalModelArtifactRepository() = default;

LocalModelArtifactRepository::LocalModelArtifactRepository(Configuration configuration)
    : legacyArtifactURLs_(std::move(configuration.legacyArtifactURLs)),
      catalog_(std::move(configuration.catalog)),
      downloader_(std::move(configuration.downloader)),
      legacyMeasurer_(std::move(configuration.legacyMeasurer)),
      progress_(std::move(configuration.progress)),
      afterFullHash_(configuration.afterFullHash ? std::move(configuration.afterFullHash) : [] {}),
      beforeLegacyRetirement_(configuration.beforeLegacyRetirement ? std::move(configuration.beforeLegacyRetirement)
                                                                   : [] {}),
      mode_(configuration.mode),
      legacyArtifactCleaner_(std::move(configuration.legacyArtifactCleaner)),
      rootDirectory_(checkedRoot(configuration.rootDirectory)),
      storage_(std::move(configuration.stateStorage)) {
  // Checked after the initializers have run but before any store is built over them.
  if (!downloader_) throw std::invalid_argument("LocalModelArtifactRepository needs a downloader");
  if (!storage_) throw std::invalid_argument("LocalModelArtifactRepository needs its managed storage");
  // Over storage that allows mutation the blob store finishes interrupted removals and
  // drops the download staging of earlier versions as it is made; over read-only
  // storage it touches nothing.
  artifactStore_ = std::make_unique<LocalModelManagedArtifactStore>(*storage_, rootDirectory_);
  stateStore_ = std::make_unique<LocalModelArtifactRepositoryStateStore>(storage_);
  // The importer is given this wrapper rather than the configured downloader, so its downloads
  // release the actor lock.
  releasingDownloader_ = std::make_unique<ActorReleasingDownloader>(*this);
  importer_ = std::make_unique<LocalModelArtifactImporter>(catalog_, *artifactStore_, *releasingDownloader_, progress_,
                                                           afterFullHash_);
  // Without a configured measurer or cleaner, both are derived from the legacy URLs. The cleaner
  // stays empty when no folders can be inferred.
  if (!legacyMeasurer_) legacyMeasurer_ = inferredLegacyMeasurer(legacyArtifactURLs_);
  if (!legacyArtifactCleaner_) {
    if (const auto folders = inferLegacyFolders(legacyArtifactURLs_)) {
      legacyArtifactCleaner_ = std::make_shared<LocalModelLegacyArtifactCleaner>(LocalModelLegacyArtifactCleaner::silent(*folders));
    }
  }
}

void LocalModelArtifactRepository::requireLive(const std::shared_ptr<LocalModelOperationHandle>& operation) {
  // A null or inactive operation is reported as cancellation.
  if (!operation || !operation->isActive()) throw CancellationError();
}

LocalModelArtifactSetMeasurement LocalModelArtifactRepository::measure(
    std::stop_token token, const LocalModelArtifactSetMeasurementRequest& request) {
  requireLive(request.operation);
  std::unique_lock lock(actorLock_);
  const auto& candidate = request.subject.preparedCandidate();
  // A prepared candidate is measured from its in-memory manifest, after the stored state has been
  // loaded and validated.
  if (candidate) {
    validateState(stateStore_->load());
    return measureManaged(token, preparedManifest(*candidate), std::nullopt, *request.operation);
  }

  LocalModelRepositoryState state;
  if (mode_ == LocalModelArtifactRepositoryMode::writable) {
    // Only writable mode migrates, and the retired blobs it reports are removed right away.
    state = migrateLegacyRepositoryIfNeeded(token, *request.operation);
    if (!state.retiredArtifactSHA256.empty()) {
      importer_->cleanupArtifactHashes({state.retiredArtifactSHA256.begin(), state.retiredArtifactSHA256.end()});
    }
    // The next prepare or commit publishes its own list; this copy is never written.
    state.retiredArtifactSHA256.clear();
    state.legacyRetirement.reset();
  } else {
    state = stateStore_->load();
    validateState(state);
  }

  if (state.active) {
    // A pending candidate on top of an active generation marks the measurement for resumption.
    const auto intent = state.pending ? std::optional(LocalModelRecoveryIntent::resume) : std::nullopt;
    return measureManaged(token, *state.active, intent, *request.operation);
  }

  const bool unfinished = state.pending || !state.retiredArtifactSHA256.empty() || state.legacyRetirement;
  // The measurer is copied while the lock is held, so the unlocked call below does not read the
  // member.
  const auto measurer = legacyMeasurer_;
  // The older files are measured without holding the repository: hashing them takes long
  // and touches nothing of ours.
  lock.unlock();
  auto measurement = measurer->measure(token, request);
  // Unfinished work recorded in the state still marks the legacy measurement for resumption.
  if (unfinished) measurement.recoveryIntent = LocalModelRecoveryIntent::resume;
  return measurement;
}

LocalModelArtifactPaths LocalModelArtifactRepository::paths(std::stop_token, const LocalModelTrustSubject& subject) {
  std::lock_guard lock(actorLock_);
  if (const auto& candidate = subject.preparedCandidate()) return artifactPaths(preparedManifest(*candidate));
  auto state = stateStore_->load();
  validateState(state);
  // Without an active generation, the older installation's paths are served.
  if (!state.active) return legacyPaths();
  return artifactPaths(*state.active);
}

const LocalModelGenerationManifest& LocalModelArtifactRepository::preparedManifest(
    const LocalModelPreparedCandidate& candidate) const {
  const auto generationID = candidate.managedLocation.generationID();
  if (!generationID) throwArtifactRepositoryError(Error::candidateNotPrepared);
  const auto found = candidateManifests_.find(*generationID);
  // The entry must carry the same generation ID and catalog fingerprint as the candidate;
  // otherwise the candidate counts as not prepared.
  if (found == candidateManifests_.end() || !(found->second.generationID == *generationID) ||
      found->second.catalogFingerprint != candidate.catalogFingerprint) {
    throwArtifactRepositoryError(Error::candidateNotPrepared);
  }
  // The reference points into candidateManifests_. Both callers shown use it while still holding
  // actorLock_.
  return found->second;
}

}  // namespace murmurel
