#pragma once

// The composition root of the local-model layer: for one mode it opens (or declines to
// open) the managed model store and puts the repository, the proof store, the trust
// inspector, the runtime adapter, the clock, the deadlines and the retry policy
// together into one lifecycle engine. Everything after it sees interfaces only.
//
// readOnly never creates, locks or changes anything on disk: it opens an existing
// managed root without its mutation lease, and without one (no application-support
// folder, or no "LocalModelsV1" in it) it serves the model files at their older
// locations through substitutes that refuse every write. writable creates the
// application-support folder (0700) when needed and opens the managed root with its
// mutation lease, held for as long as the components live.

#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "base/paths.h"
#include "local_model/lifecycle/local_model_lifecycle.h"
#include "local_model/provisioning/local_model_cache_invalidator.h"
#include "local_model/provisioning/local_model_pinned_artifact_downloader.h"
#include "local_model/provisioning/local_model_progress_relay.h"
#include "local_model/repository/local_model_artifact_repository.h"
#include "local_model/repository/local_model_legacy_artifact_locations.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"

namespace murmurel {

class BackgroundExecutor;
class Clock;
class FileSystem;
class Logger;
class MainExecutor;
class ModelFileDownloadProviding;
class NativeRuntimeCoordinating;
class TaskPool;

enum class LocalModelLifecycleBootstrapMode : std::uint8_t {
  readOnly = 0,
  writable = 1,
};

std::string_view toString(LocalModelLifecycleBootstrapMode mode);

// What a bootstrap built. Copies share the same engine and store.
struct LocalModelLifecycleComponents {
  LocalModelLifecycleBootstrapMode mode = LocalModelLifecycleBootstrapMode::readOnly;
  // Present whenever a managed root was opened (either mode); absent for the
  // substitutes over the older files.
  std::shared_ptr<LocalModelArtifactRepository> repository;
  // Carries the repository's download progress to the presentation; present with the
  // repository when the context names a presentation.
  std::shared_ptr<LocalModelProgressRelay> progressRelay;
  std::shared_ptr<LocalModelLifecycle> lifecycle;
};

// What the bootstrap takes from the process. The references must outlive every
// component built with them (the facade that owns the components is built after them).
struct LocalModelLifecycleBootstrapContext {
  FileSystem& fileSystem;
  Logger& logger;
  // What the engines' phases and deadlines run on (the application's pool).
  TaskPool& taskPool;
  // The one worker coordinator of the process: every engine talks to the same worker.
  NativeRuntimeCoordinating& runtime;
  BackgroundExecutor& background;
  // appSupportFolder (the managed root's parent), home, cacheFolder.
  AppPaths paths;
  // Where the older versions kept the model files.
  LocalModelLegacyFolders legacyFolders;
  // The process environment (the polish cache's folder switch).
  LocalModelCacheInvalidator::Environment environment;
  // The pinned set; production's unless a test passes its own.
  LocalModelPinnedCatalog catalog = LocalModelPinnedCatalog::production();
  // Fetches a pinned file for a writable repository. Null: a downloader of three
  // attempts over `downloadProvider`, or, without a provider, one that refuses every
  // download.
  std::shared_ptr<LocalModelPinnedArtifactDownloading> downloader;
  // Further transfer reports of the repository's downloads (besides the relay).
  LocalModelArtifactRepository::Progress progress;
  // The engine's clock (the continuous clock in the product); required.
  std::shared_ptr<const LocalModelLifecycleClock> clock;
  // The network side of downloads (the application's HTTPS provider), borrowed.
  ModelFileDownloadProviding* downloadProvider = nullptr;
  // The wait between download attempts; empty: 1 s, 2 s, 3 s on `uptime`.
  LocalModelPinnedArtifactDownloader::RetryDelay retryDelay = {};
  // Where download progress is shown: with all three, every opened managed root gets a
  // progress relay to `progressPresentation` on `mainExecutor`, stamped by `uptime`.
  MainExecutor* mainExecutor = nullptr;
  LocalModelProgressPresenting* progressPresentation = nullptr;
  const Clock* uptime = nullptr;
  // Called after each full hash of a model file by the managed repository (tests count
  // them); empty in the product.
  std::function<void()> afterFullHash = {};
  // The owner's hold on what these references name. Every collaborator an engine is
  // given keeps it alive, so a phase abandoned on its deadline, which may outlive the
  // engine and the facade, keeps it too, as does the worker shutdown that a cancelled
  // activation leaves behind: the owner lets its own hold go and waits for the last one
  // before destroying what the references name.
  std::weak_ptr<void> referencesHeld = {};
};

class LocalModelLifecycleBootstrap {
 public:
  LocalModelLifecycleBootstrap() = delete;

  static constexpr std::uint32_t kProtocolVersion = 1;

  // Throws what opening the store or building the repository threw, unchanged
  // (nothing is logged here); pathMustBeAbsolute without an application-support folder;
  // the file system's error when writable mode cannot create that folder.
  static LocalModelLifecycleComponents makeComponents(LocalModelLifecycleBootstrapMode mode,
                                                      const LocalModelLifecycleBootstrapContext& context);

  // The snapshot to publish when a bootstrap (or the store's quarantine) failed.
  static LocalModelLifecycleSnapshot failureSnapshot(const std::exception_ptr& error,
                                                     LocalModelLifecycleBootstrapMode mode);
  // The "error_code" log value of a bootstrap or quarantine error.
  static std::string errorCode(const std::exception_ptr& error);

  // The build both executables must report: protocol 1 and the build number generated
  // into both from one source.
  static LocalModelRuntimeHandshake runtimeHandshake();
};

}  // namespace murmurel
