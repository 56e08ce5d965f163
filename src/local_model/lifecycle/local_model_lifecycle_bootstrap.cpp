/*
 * Builds the local-model components for one bootstrap mode and turns a failed bootstrap into a
 * snapshot and a log code. makeComponents checks the application-support path first. It then
 * either falls back to legacy substitutes, which read the model files at their older folders and
 * refuse every write, or opens managed storage and builds the proof store, progress relay,
 * repository, trust inspector and runtime adapter on top of it. makeEngine wraps every
 * collaborator it hands the engine so that each one keeps the owner's hold on the context's
 * references alive. failureSnapshot and errorCode map the same kinds of exception to,
 * respectively, the published snapshot and the "error_code" string.
 */
#include "local_model/lifecycle/local_model_lifecycle_bootstrap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "base/build_info.h"
#include "base/file_system.h"
#include "diagnostics/logger.h"
#include "local_model/provisioning/local_model_native_runtime_adapter.h"
#include "local_model/repository/local_model_catalog_trust_inspector.h"
#include "local_model/repository/local_model_filesystem_activation_proof_store.h"
#include "local_model/repository/local_model_legacy_artifact_cleaner.h"
#include "local_model/repository/local_model_legacy_artifact_set_measurer.h"
#include "local_model/storage/local_model_artifact_repository_error.h"
#include "local_model/storage/local_model_managed_storage.h"
#include "local_model/storage/local_model_managed_storage_error.h"
#include "local_model/storage/local_model_storage_fault_injector.h"
#include "local_model/vocabulary/local_model_deadline.h"
#include "local_model/vocabulary/local_model_lifecycle_budget.h"

namespace murmurel {

std::string_view toString(LocalModelLifecycleBootstrapMode mode) {
  // Any mode other than readOnly is reported as "writable".
  return mode == LocalModelLifecycleBootstrapMode::readOnly ? "readOnly" : "writable";
}

namespace {

using BootstrapMode = LocalModelLifecycleBootstrapMode;
using BootstrapStorageCase = LocalModelManagedStorageErrorCase;

// Passed to the pinned downloader built by makeDownloader; a downloader supplied by the context
// keeps its own attempt count.
constexpr int kLocalModelDownloadAttempts = 3;

// --- Substitutes over the model files at their older locations, refusing every write.

class LocalModelLegacyLaunchRepository final : public LocalModelArtifactPathResolving,
                                               public LocalModelArtifactSetMeasuring {
 public:
  // folders_ is declared before measurer_, so it is initialised first and the measurer gets the
  // moved-in folders, not a moved-from value.
  explicit LocalModelLegacyLaunchRepository(LocalModelLegacyFolders folders)
      : folders_(std::move(folders)), measurer_(folders_, kLocalModelLegacyMeasurerChunkBytes) {}

  LocalModelArtifactPaths paths(std::stop_token, const LocalModelTrustSubject& subject) override {
    // Only installed files exist at the legacy locations, so a candidate subject has no paths and
    // is refused as an adapter failure.
    if (subject.kind() == LocalModelTrustSubject::Kind::candidate) {
      throw LocalModelOperationException(
          LocalModelOperationError::blocked(LocalModelFailureReason::unexpectedAdapterFailure));
    }
    return {legacyArtifactURL(folders_, LocalModelArtifactKind::speechRecognition),
            legacyArtifactURL(folders_, LocalModelArtifactKind::voiceActivityDetection),
            legacyArtifactURL(folders_, LocalModelArtifactKind::textPolish)};
  }

  LocalModelArtifactSetMeasurement measure(std::stop_token token,
                                           const LocalModelArtifactSetMeasurementRequest& request) override {
    // Measuring is delegated to the legacy measurer, which reads the same folders in chunks of
    // kLocalModelLegacyMeasurerChunkBytes.
    return measurer_.measure(std::move(token), request);
  }

 private:
  LocalModelLegacyFolders folders_;
  LocalModelLegacyArtifactSetMeasurer measurer_;
};

// Every proof write throws mutationLeaseUnavailable, which failureSnapshot maps to a blocked
// relaunch. Every load returns no record, so the inspector never finds a persisted activation
// here.
class LocalModelReadOnlyActivationProofStore final : public LocalModelActivationProofPersisting,
                                                     public LocalModelActivationRecordLoading,
                                                     public LocalModelLatestActivationRecordLoading {
 public:
  bool advance(std::stop_token, const LocalModelProofGenerationAdvanceRequest&) override {
    throw LocalModelManagedStorageError::mutationLeaseUnavailable();
  }
  bool compareAndCommit(std::stop_token, const LocalModelProofCommitRequest&) override {
    throw LocalModelManagedStorageError::mutationLeaseUnavailable();
  }
  std::optional<LocalModelActivationRecord> loadActivationRecord(std::stop_token) override { return std::nullopt; }
  std::optional<LocalModelActivationRecord> loadLatestActivationRecord(std::stop_token) override {
    return std::nullopt;
  }
};

class LocalModelReadOnlyCandidateManager final : public LocalModelCandidateManaging {
 public:
  // Has no return statement, because refuse is [[noreturn]] and always throws.
  LocalModelPreparedCandidate prepare(std::stop_token, const LocalModelCandidatePreparationRequest&) override {
    refuse();
  }
  void commit(std::stop_token, const LocalModelCandidateCommitRequest&) override { refuse(); }
  void abandon(std::stop_token, const LocalModelCandidateAbandonRequest&) override { refuse(); }

 private:
  [[noreturn]] static void refuse() {
    throw LocalModelOperationException(
        LocalModelOperationError::blocked(LocalModelFailureReason::operationNotQuiescent));
  }
};

// A repository without a way to download: every download is refused as a failed
// acquisition the user may resume.
class LocalModelUnavailableDownloader final : public LocalModelPinnedArtifactDownloading {
 public:
  LocalModelOwnedDownloadedFile download(std::stop_token, const LocalModelPinnedArtifact&, const Progress&) override {
    throw LocalModelOperationException(
        LocalModelOperationError::blocked(LocalModelFailureReason::unexpectedAdapterFailure));
  }
};

// The runtime adapter borrows its path resolver, cache invalidator and coordinator; an
// activation abandoned on its deadline may outlive the engine, so the adapter owns
// what it borrows here.
class OwningRuntimeAdapter final : public LocalModelRuntimeActivating {
 public:
  // Members are declared in the order pathResolver_, invalidator_, adapter_. The two that adapter_
  // borrows by reference are therefore built before it and destroyed after it, and the shared
  // pointer keeps the resolver itself alive.
  OwningRuntimeAdapter(const LocalModelLifecycleBootstrapContext& context,
                       std::shared_ptr<LocalModelArtifactPathResolving> pathResolver)
      : pathResolver_(std::move(pathResolver)),
        invalidator_(context.fileSystem, context.paths.cacheFolder, context.environment),
        adapter_(context.runtime, *pathResolver_, invalidator_, context.background, context.logger,
                 context.referencesHeld.lock()) {}

  LocalModelRuntimeActivation activate(std::stop_token token, const LocalModelRuntimeActivationRequest& request) override {
    return adapter_.activate(std::move(token), request);
  }

 private:
  std::shared_ptr<LocalModelArtifactPathResolving> pathResolver_;
  LocalModelCacheInvalidator invalidator_;
  LocalModelNativeRuntimeAdapter adapter_;
};

// `collaborator` as it is, with the owner's hold on the context's references kept as
// long as anything shares it.
template <typename T>
std::shared_ptr<T> holdingTheReferences(const LocalModelLifecycleBootstrapContext& context,
                                        std::shared_ptr<T> collaborator) {
  // lock() yields an empty pointer when the owner never set a hold or has already let it go.
  std::shared_ptr<void> hold = context.referencesHeld.lock();
  // A hold may own no object (an owner that only wants to learn when it is let go):
  // whether it is still held is its count, not its pointer.
  if (hold.use_count() == 0) return collaborator;
  T* raw = collaborator.get();
  // The returned pointer points at the same object, but its deleter owns the original pointer and
  // the hold. Releasing the collaborator before the hold means that, if this was its last owner,
  // it is destroyed while the referenced objects are still held.
  return std::shared_ptr<T>(raw, [collaborator = std::move(collaborator), hold = std::move(hold)](T*) mutable {
    collaborator.reset();
    hold.reset();
  });
}

std::shared_ptr<LocalModelLifecycle> makeEngine(const LocalModelLifecycleBootstrapContext& context,
                                                std::shared_ptr<LocalModelTrustInspecting> inspector,
                                                std::shared_ptr<LocalModelRuntimeActivating> runtime,
                                                std::shared_ptr<LocalModelCandidateManaging> candidateManager,
                                                std::shared_ptr<LocalModelActivationProofPersisting> proofStore) {
  std::shared_ptr<const LocalModelLifecycleClock> clock = context.clock;
  // There is no default clock, so a missing one fails the bootstrap with invalid_argument before
  // any engine exists.
  if (!clock) throw std::invalid_argument("the lifecycle bootstrap needs the engine's clock");
  // Deadlines and retry policy are always production's, whatever the context; each of the four
  // collaborators gets its own wrapper around the reference hold.
  return LocalModelLifecycle::make({.trustInspector = holdingTheReferences(context, std::move(inspector)),
                                    .runtime = holdingTheReferences(context, std::move(runtime)),
                                    .candidateManager = holdingTheReferences(context, std::move(candidateManager)),
                                    .activationProofStore = holdingTheReferences(context, std::move(proofStore)),
                                    .runtimeHandshake = LocalModelLifecycleBootstrap::runtimeHandshake(),
                                    .clock = std::move(clock),
                                    .deadlines = LocalModelLifecycleDeadlines::production(),
                                    .retryPolicy = LocalModelLifecycleRetryPolicy::production(),
                                    .pool = context.taskPool,
                                    .logger = context.logger});
}

LocalModelLifecycleComponents makeLegacyReadOnlyComponents(const LocalModelLifecycleBootstrapContext& context) {
  // One legacy repository is both the inspector's measurer and the runtime's path resolver, and
  // one read-only proof store serves both as the inspector's loader and as the engine's persisting
  // store.
  auto repository = std::make_shared<LocalModelLegacyLaunchRepository>(context.legacyFolders);
  auto proofStore = std::make_shared<LocalModelReadOnlyActivationProofStore>();
  auto inspector = std::make_shared<LocalModelCatalogTrustInspector>(context.catalog, repository, proofStore);
  auto runtime = std::make_shared<OwningRuntimeAdapter>(context, repository);
  // No managed root: no repository, and no download progress to relay.
  return {.mode = BootstrapMode::readOnly,
          .repository = nullptr,
          .progressRelay = nullptr,
          .lifecycle = makeEngine(context, std::move(inspector), std::move(runtime),
                                  std::make_shared<LocalModelReadOnlyCandidateManager>(), std::move(proofStore))};
}

// The pinned-file downloader over the context's network provider; it shares the
// provider's owner's lifetime, which outlives the components.
std::shared_ptr<LocalModelPinnedArtifactDownloading> makeDownloader(const LocalModelLifecycleBootstrapContext& context) {
  // Precedence: a downloader from the context, else a refusing one when there is no provider, else
  // a pinned downloader over the provider.
  if (context.downloader) return context.downloader;
  if (context.downloadProvider == nullptr) return std::make_shared<LocalModelUnavailableDownloader>();
  LocalModelPinnedArtifactDownloader::RetryDelay retryDelay = context.retryDelay;
  // The uptime clock is required only when the context gives no retry delay; without either, the
  // bootstrap throws invalid_argument.
  if (!retryDelay) {
    if (context.uptime == nullptr) throw std::invalid_argument("the downloads' retry delay needs the uptime clock");
    retryDelay = LocalModelPinnedArtifactDownloader::sleepingRetryDelay(*context.uptime);
  }
  return std::make_shared<LocalModelPinnedArtifactDownloader>(*context.downloadProvider, context.fileSystem,
                                                              kLocalModelDownloadAttempts, std::move(retryDelay));
}

std::shared_ptr<LocalModelProgressRelay> makeProgressRelay(const LocalModelLifecycleBootstrapContext& context) {
  // All three are needed for a relay; if any is null there is none, and the repository's progress
  // callback then forwards only to the context's extra callback.
  if (context.mainExecutor == nullptr || context.progressPresentation == nullptr || context.uptime == nullptr) {
    return nullptr;
  }
  return std::make_shared<LocalModelProgressRelay>(*context.mainExecutor, *context.progressPresentation,
                                                   context.logger, *context.uptime, context.catalog);
}

std::shared_ptr<LocalModelArtifactRepository> makeRepository(const LocalModelLifecycleBootstrapContext& context,
                                                             std::shared_ptr<LocalModelManagedStorage> storage,
                                                             BootstrapMode mode,
                                                             const std::shared_ptr<LocalModelProgressRelay>& relay) {
  LocalModelArtifactRepository::Configuration configuration;
  // The managed root is always the fixed "LocalModelsV1" folder inside the application-support
  // folder.
  configuration.rootDirectory = context.paths.appSupportFolder / "LocalModelsV1";
  configuration.legacyArtifactURLs = legacyArtifactURLs(context.legacyFolders);
  configuration.catalog = context.catalog;
  configuration.downloader = makeDownloader(context);
  configuration.legacyMeasurer =
      std::make_shared<LocalModelLegacyArtifactSetMeasurer>(context.legacyFolders, kLocalModelLegacyMeasurerChunkBytes);
  configuration.stateStorage = std::move(storage);
  configuration.mode =
      mode == BootstrapMode::writable ? LocalModelArtifactRepositoryMode::writable : LocalModelArtifactRepositoryMode::readOnly;
  configuration.afterFullHash = context.afterFullHash;
  configuration.legacyArtifactCleaner = std::make_shared<LocalModelLegacyArtifactCleaner>(
      LocalModelLegacyArtifactCleaner::logging(context.legacyFolders, context.logger));
  // The relay is held weakly: the components own it, and a report from a transfer that
  // outlives them goes nowhere.
  configuration.progress = [weakRelay = std::weak_ptr<LocalModelProgressRelay>(relay), extra = context.progress](
                               LocalModelArtifactKind kind, const LocalModelArtifactTransfer& transfer) {
    if (auto relay = weakRelay.lock()) relay->publish(kind, transfer);
    if (extra) extra(kind, transfer);
  };
  return std::make_shared<LocalModelArtifactRepository>(std::move(configuration));
}

bool somethingExistsAt(FileSystem& fileSystem, const std::filesystem::path& path) {
  struct stat status{};
  // A failed lstat counts as "something exists" unless errno is ENOENT, so an unreadable path goes
  // on to the folder check and fails there, instead of falling back or being created. lstat does
  // not follow a symbolic link at the path.
  return fileSystem.lstat(path, &status) == 0 || errno != ENOENT;
}

// The store's own checks vouch for the managed root below it; the folder that holds
// it must be ours too, and no one else may add, remove or rename entries in it.
void checkApplicationSupportFolder(FileSystem& fileSystem, const std::filesystem::path& path) {
  struct stat status{};
  // A flag of 0 asks fstatAt to describe what the path leads to; its failure is reported with the
  // errno it left.
  if (fileSystem.fstatAt(AT_FDCWD, path.c_str(), &status, 0) != 0) {
    throw LocalModelManagedStorageError::posixFailure(LocalModelStorageOperation::statDirectory, errno);
  }
  if (!S_ISDIR(status.st_mode)) throw LocalModelManagedStorageError::unexpectedFileType();
  if (status.st_uid != ::geteuid()) throw LocalModelManagedStorageError::ownershipMismatch();
  // Example: mode 0755 passes because only the owner may write, while 0775 or 0757 is refused.
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0) throw LocalModelManagedStorageError::unsafePermissions();
}

LocalModelLifecycleSnapshot snapshotFor(LocalModelLifecycleState state, LocalModelLifecycleActionKind action,
                                        LocalModelFailureDisposition disposition, LocalModelFailureReason reason) {
  LocalModelLifecycleSnapshot snapshot;
  snapshot.state = state;
  // Action token and epoch are both 0, and the failure always names the operation component with
  // its three optional details empty.
  snapshot.primaryAction = LocalModelLifecycleActionToken::make(action, 0);
  snapshot.epoch = 0;
  snapshot.failure = LocalModelLifecycleFailure{LocalModelFailureComponent::operation, disposition, reason,
                                                std::nullopt, std::nullopt, std::nullopt};
  return snapshot;
}

}  // namespace

LocalModelLifecycleComponents LocalModelLifecycleBootstrap::makeComponents(
    LocalModelLifecycleBootstrapMode mode, const LocalModelLifecycleBootstrapContext& context) {
  const std::filesystem::path& appSupport = context.paths.appSupportFolder;
  // An empty or relative path is refused before anything on disk is read or created.
  if (appSupport.empty() || !appSupport.is_absolute()) throw LocalModelManagedStorageError::pathMustBeAbsolute();

  std::shared_ptr<LocalModelManagedStorage> storage;
  if (mode == BootstrapMode::readOnly) {
    // In read-only mode, no folder means legacy substitutes, and so does a null store from
    // openReadOnly after the folder passed its checks.
    if (!somethingExistsAt(context.fileSystem, appSupport)) return makeLegacyReadOnlyComponents(context);
    checkApplicationSupportFolder(context.fileSystem, appSupport);
    storage = LocalModelManagedStorage::openReadOnly(appSupport, context.fileSystem);
    if (!storage) return makeLegacyReadOnlyComponents(context);
  } else {
    // In writable mode the folder is created only when nothing is there, and it is checked
    // afterwards either way, so a folder that already existed must meet the same rules.
    if (!somethingExistsAt(context.fileSystem, appSupport)) createPrivateFolders(context.fileSystem, appSupport);
    checkApplicationSupportFolder(context.fileSystem, appSupport);
    storage = LocalModelManagedStorage::open(appSupport, std::make_shared<LocalModelStorageFaultInjector>(),
                                             context.fileSystem);
  }

  // One storage object backs both the proof store and the repository.
  auto proofStore = std::make_shared<LocalModelFilesystemActivationProofStore>(storage);
  auto relay = makeProgressRelay(context);
  auto repository = makeRepository(context, storage, mode, relay);
  auto inspector = std::make_shared<LocalModelCatalogTrustInspector>(context.catalog, repository, proofStore);
  // The same repository object is the inspector's source, the runtime's path resolver and the
  // engine's candidate manager, and it is also returned unwrapped in the components.
  auto runtime = std::make_shared<OwningRuntimeAdapter>(context, repository);
  return {.mode = mode,
          .repository = repository,
          .progressRelay = relay,
          .lifecycle = makeEngine(context, std::move(inspector), std::move(runtime), repository, proofStore)};
}

LocalModelRuntimeHandshake LocalModelLifecycleBootstrap::runtimeHandshake() {
  // The worker reports the same generated constant; there is no fallback to guess with.
  const std::string build(build_info::buildNumber());
  // The build number fills both of the last two fields, and the protocol version is the class
  // constant.
  return {kProtocolVersion, build, build};
}

LocalModelLifecycleSnapshot LocalModelLifecycleBootstrap::failureSnapshot(const std::exception_ptr& error,
                                                                         LocalModelLifecycleBootstrapMode mode) {
  using State = LocalModelLifecycleState;
  using Action = LocalModelLifecycleActionKind;
  using Disposition = LocalModelFailureDisposition;
  using Reason = LocalModelFailureReason;
  const auto blocked = [](Action action, Reason reason) {
    return snapshotFor(State::blocked, action, Disposition::blocked, reason);
  };
  try {
    // Rethrowing lets the catch clauses choose by type; a deadline is matched first, then a
    // storage error, then anything else.
    std::rethrow_exception(error);
  } catch (const LocalModelDeadlineException&) {
    return snapshotFor(State::needsRelaunch, Action::relaunch, Disposition::needsRelaunch, Reason::operationTimedOut);
  } catch (const LocalModelManagedStorageError& storageError) {
    switch (storageError.errorCase()) {
      case BootstrapStorageCase::incompleteTransaction:
        // An incomplete transaction seen read-only gives needsRepair with a retry; seen in
        // writable mode, it blocks with recoverStorage.
        if (mode == BootstrapMode::readOnly) {
          return snapshotFor(State::needsRepair, Action::retry, Disposition::retryable, Reason::durableWriteFailed);
        }
        return blocked(Action::recoverStorage, Reason::durableWriteFailed);
      case BootstrapStorageCase::symbolicLinkDetected:
      case BootstrapStorageCase::hardLinkDetected:
      case BootstrapStorageCase::ownershipMismatch:
      case BootstrapStorageCase::unsafePermissions:
      case BootstrapStorageCase::unmanagedExistingRoot:
        return blocked(Action::recoverStorage, Reason::trustVerificationFailed);
      // The read-only proof store's writes throw this case, so they end in a blocked relaunch.
      case BootstrapStorageCase::mutationLeaseUnavailable:
        return blocked(Action::relaunch, Reason::operationNotQuiescent);
      default:
        return blocked(Action::recoverStorage, Reason::durableWriteFailed);
    }
  } catch (...) {
    return blocked(Action::resume, Reason::unexpectedAdapterFailure);
  }
}

std::string LocalModelLifecycleBootstrap::errorCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const LocalModelDeadlineException&) {
    return "bootstrap_timed_out";
  } catch (const LocalModelManagedStorageError& storageError) {
    // Storage errors log their own description, and repository errors log the name their error
    // value converts to; every other error gets a fixed string.
    return storageError.description();
  } catch (const LocalModelArtifactRepositoryException& repositoryError) {
    return std::string(toString(repositoryError.error()));
  } catch (...) {
    return "unexpected_adapter_failure";
  }
}

}  // namespace murmurel
