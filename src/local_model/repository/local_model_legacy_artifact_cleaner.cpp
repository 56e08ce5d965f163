/*
 * Deletes a kind's legacy artifact file once its managed copy is verified and in use. cleanup()
 * logs a start event, lets decide() rule out unknown paths, legacy activations, runtime
 * mismatches, unverified managed copies and shared paths, then lets remove() act. It always ends
 * with a finished event, either "deleted" or "skipped" with a reason. remove() reaches the file's
 * folder without following links past the anchor and checks the file against the recorded legacy
 * identity. It then renames the file aside, confirms it is still the same inode, and only then
 * unlinks it, putting it back otherwise.
 */
#include "local_model/repository/local_model_legacy_artifact_cleaner.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "base/file_system.h"
#include "diagnostics/logger.h"
#include "local_model/repository/local_model_legacy_artifact_trust_policy.h"

namespace murmurel {
namespace {

using Kind = LocalModelArtifactKind;

// Event names passed to the log at the start and end of each cleanup.
constexpr std::string_view kStarted = "local_model_legacy_artifact_cleanup_started";
constexpr std::string_view kFinished = "local_model_legacy_artifact_cleanup_finished";

// Lexical normalization plus dropping a trailing separator: "/a/./b/" becomes "/a/b/" and then
// "/a/b", while "/" is kept as it is.
std::filesystem::path standardized(const std::filesystem::path& url) {
  auto normal = url.lexically_normal();
  if (!normal.has_filename() && normal.has_parent_path() && normal != normal.root_path()) normal = normal.parent_path();
  return normal;
}

bool samePath(const std::filesystem::path& a, const std::filesystem::path& b) {
  return standardized(a) == standardized(b);
}

// The folder that holds a kind's file, reached like the measurer reaches it; an errno
// when a part of the way is missing, a link or unreadable.
struct OpenedFolder {
  UniqueFd folder;
  int error = 0;
};

// The anchor is opened following links. Each folder after it is opened with O_NOFOLLOW, so a link
// on the way fails with an errno. On any failure the errno of that open is kept and no folder is
// returned.
OpenedFolder openParent(const LocalModelLegacyArtifactRoute& route) {
  OpenedFolder opened;
  opened.folder = UniqueFd(::open(route.anchor.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (opened.folder.get() < 0) {
    opened.error = errno;
    return opened;
  }
  for (const auto& name : route.folders) {
    UniqueFd next(::openat(opened.folder.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) {
      opened.error = errno;
      opened.folder = UniqueFd();
      return opened;
    }
    opened.folder = std::move(next);
  }
  return opened;
}

}  // namespace

LocalModelLegacyArtifactCleaner::LocalModelLegacyArtifactCleaner(LocalModelLegacyFolders folders, Log log, Hooks hooks)
    : folders_(std::move(folders)),
      urls_(murmurel::legacyArtifactURLs(folders_)),
      log_(std::move(log)),
      hooks_(std::move(hooks)) {}

LocalModelLegacyArtifactCleaner LocalModelLegacyArtifactCleaner::silent(LocalModelLegacyFolders folders) {
  // Every event is dropped, and the hooks are left at their defaults.
  return {std::move(folders), [](std::string_view, const std::map<std::string, std::string>&) {}};
}

LocalModelLegacyArtifactCleaner LocalModelLegacyArtifactCleaner::logging(LocalModelLegacyFolders folders,
                                                                         Logger& logger) {
  // The logger is captured by reference and must outlive the cleaner.
  return {std::move(folders), [&logger](std::string_view event, const std::map<std::string, std::string>& data) {
            logger.info(Logger::Component::service, event, nlohmann::json(data));
          }};
}

std::string LocalModelLegacyArtifactCleaner::asideName(LocalModelArtifactKind kind) {
  // One fixed aside name per kind, inside the same folder as the legacy file.
  return ".murmurel-removing-" + std::string(localModelArtifactKindKey(kind));
}

void LocalModelLegacyArtifactCleaner::cleanup(const LocalModelLegacyArtifactCleanupRequest& request) noexcept {
  const std::string kind(localModelArtifactKindKey(request.kind));
  emit(kStarted, {{"artifact_kind", kind}});
  Outcome outcome;
  // The cleanup never throws. Any failure from decide() becomes a skipped result.
  try {
    outcome = decide(request);
  } catch (...) {
    // Only an allocation can fail here; the file is left alone.
    outcome = {"legacy_removal_failed", "posix." + std::to_string(ENOMEM)};
  }
  std::map<std::string, std::string> data = {{"artifact_kind", kind}};
  // An empty reason is the only way to a "deleted" result.
  if (outcome.reason.empty()) {
    data["result"] = "deleted";
  } else {
    data["result"] = "skipped";
    data["reason"] = outcome.reason;
    if (!outcome.errorCode.empty()) data["error_code"] = outcome.errorCode;
  }
  emit(kFinished, data);
}

LocalModelLegacyArtifactCleaner::Outcome LocalModelLegacyArtifactCleaner::decide(
    const LocalModelLegacyArtifactCleanupRequest& request) const {
  const auto known = urls_.find(request.kind);
  // The request must name exactly the path this cleaner knows for the kind, after normalizing
  // both.
  if (known == urls_.end() || !request.legacyURL || !samePath(known->second, *request.legacyURL)) {
    return {"unknown_legacy_path", {}};
  }
  const auto activeID = request.activeLocation.generationID();
  // An active location without a generation ID is itself legacy, so its file is still needed.
  if (!activeID) return {"active_generation_legacy", {}};
  const auto runtimeID = request.runtimeLocation.generationID();
  // The runtime must be running the very generation that is active.
  if (!runtimeID || !(*runtimeID == *activeID)) return {"runtime_activation_legacy", {}};
  // The managed copy must match the pinned byte count and digest before the legacy copy may go.
  if (!request.pinnedArtifact || !request.managedIdentity ||
      request.managedIdentity->byteCount != request.pinnedArtifact->byteCount ||
      request.managedIdentity->sha256 != request.pinnedArtifact->sha256) {
    return {"managed_copy_unverified", {}};
  }
  // Without a managed path, or when it resolves to the legacy path, deleting would remove the file
  // in use.
  if (!request.managedURL || samePath(*request.managedURL, *request.legacyURL)) {
    return {"runtime_uses_legacy_path", {}};
  }
  return remove(request);
}

LocalModelLegacyArtifactCleaner::Outcome LocalModelLegacyArtifactCleaner::remove(
    const LocalModelLegacyArtifactCleanupRequest& request) const {
  const LocalModelArtifactKind kind = request.kind;
  // ENOENT is reported as the file being absent and any other errno as a stat failure. The code
  // here is the bare errno number, unlike the "posix." codes of removal failures.
  const auto statFailure = [](int error) -> Outcome {
    return {error == ENOENT ? "legacy_artifact_absent" : "legacy_stat_failed", std::to_string(error)};
  };
  std::optional<LocalModelLegacyArtifactRoute> route;
  try {
    // A route that cannot be worked out is reported as a stat failure with EINVAL.
    route = legacyArtifactRoute(folders_, kind);
  } catch (const LegacyArtifactMeasurementException&) {
    return statFailure(EINVAL);
  }
  const OpenedFolder parent = openParent(*route);
  if (parent.error != 0) return statFailure(parent.error);
  const int folder = parent.folder.get();

  struct stat status {};
  // AT_SYMLINK_NOFOLLOW stats a link itself, so a link at the leaf fails the regular-file check.
  if (::fstatat(folder, route->leaf.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return statFailure(errno);
  if (!S_ISREG(status.st_mode)) return {"legacy_entry_not_regular_file", {}};
  // Only the very file whose bytes went into the managed store, untouched since.
  const auto& verified = request.legacyIdentity;
  // Device, inode, size and the change time to the nanosecond must all equal what was recorded, so
  // any later rewrite of the file makes it count as unverified.
  if (!verified || verified->sha256 != request.pinnedArtifact->sha256 ||
      verified->byteCount != request.pinnedArtifact->byteCount ||
      verified->device != static_cast<std::uint64_t>(status.st_dev) ||
      verified->inode != static_cast<std::uint64_t>(status.st_ino) || verified->byteCount != status.st_size ||
      verified->changeTimeSeconds != status.st_ctim.tv_sec ||
      verified->changeTimeNanoseconds != status.st_ctim.tv_nsec) {
    return {"legacy_artifact_unverified", {}};
  }

  // The hook runs between the check and the rename.
  if (hooks_.beforeRemoval) hooks_.beforeRemoval(kind);
  // Renamed aside first, so that what is unlinked is provably the file just examined
  // (a rename moves its change time, not its inode): an entry swapped in after the check
  // above is found aside and put back untouched.
  const std::string aside = asideName(kind);
  const auto removalFailure = [](int error) -> Outcome {
    return {"legacy_removal_failed", "posix." + std::to_string(error)};
  };
  // RENAME_NOREPLACE makes this fail, rather than overwrite, when an entry already holds the aside
  // name. The errno is reported as a removal failure.
  if (::renameat2(folder, route->leaf.c_str(), folder, aside.c_str(), RENAME_NOREPLACE) != 0) {
    return removalFailure(errno);
  }
  struct stat asideStatus {};
  const bool examined = ::fstatat(folder, aside.c_str(), &asideStatus, AT_SYMLINK_NOFOLLOW) == 0;
  const bool regular = examined && S_ISREG(asideStatus.st_mode);
  // Same device and inode as the file examined above.
  const bool same = regular && asideStatus.st_dev == status.st_dev && asideStatus.st_ino == status.st_ino;
  if (same && ::unlinkat(folder, aside.c_str(), 0) == 0) {
    ::fsync(folder);
    return {};
  }
  // errno belongs to the failed unlink only when the entry was the same. Otherwise no call that
  // set it is relevant, so 0 is recorded.
  const int error = same ? errno : 0;
  ::renameat2(folder, aside.c_str(), folder, route->leaf.c_str(), RENAME_NOREPLACE);
  // A non-regular aside entry takes precedence over an identity mismatch.
  if (!regular) return {"legacy_entry_not_regular_file", {}};
  if (!same) return {"legacy_artifact_unverified", {}};
  return removalFailure(error);
}

void LocalModelLegacyArtifactCleaner::emit(std::string_view event,
                                           const std::map<std::string, std::string>& data) const noexcept {
  // Exceptions from the log are swallowed, which keeps emit() and cleanup() noexcept.
  try {
    if (log_) log_(event, data);
  } catch (...) {
    // A failing log must not stop the clean-up of the other kinds.
  }
}

}  // namespace murmurel
