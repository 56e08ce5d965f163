/*
 * Moves the managed root out of the application support folder under a fresh quarantine name, then
 * confirms that the entry now under that name is the one that stood there before.
 * quarantineManagedRoot opens and checks the support folder, stats the root without following it,
 * renames it with RENAME_NOREPLACE, syncs the folder and stats the new name. A matching identity
 * yields the new path. Anything else sends the entry back under the root's name and throws
 * pathIdentityChanged. Restoring only logs its own failures, so the error the caller sees is
 * always pathIdentityChanged.
 */
#include "local_model/storage/local_model_managed_storage_recovery.h"

#include <linux/fs.h>

#include <cctype>
#include <string>

#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"
#include "local_model/storage/local_model_managed_storage_posix.h"
#include "local_model/storage/local_model_managed_storage_types.h"
#include "local_model/storage/local_model_storage_file_checks.h"

namespace murmurel {

using namespace local_model_storage;
using Error = LocalModelManagedStorageError;
using Op = LocalModelStorageOperation;
using Component = Logger::Component;

namespace {

// The entry under `name`, not followed; nothing when there is none.
std::optional<EntryStatus> managedRootMetadata(const LocalModelStorageDirectoryDescriptor& appSupport,
                                               const std::string& name) {
  EntryStatus status;
  const int result = statName(appSupport.fileSystem(), appSupport.rawValue(), name.c_str(), &status);
  // A missing root is the only result that means there is nothing to quarantine; every other
  // failed stat throws with the errno.
  if (result == -ENOENT) return std::nullopt;
  if (result < 0) throwPosix(Op::statManagedRootForQuarantine, result);
  return status;
}

// An exclusive rename inside the folder: an entry already under `to` is never replaced.
int renameExclusive(const LocalModelStorageDirectoryDescriptor& appSupport, const std::string& from,
                    const std::string& to) {
  // With RENAME_NOREPLACE the call fails with EEXIST instead of overwriting. An entry already
  // under the quarantine name, or a root made again before a restore, is never lost.
  return appSupport.fileSystem().renameAt2(appSupport.rawValue(), from.c_str(), appSupport.rawValue(), to.c_str(),
                                           RENAME_NOREPLACE);
}

void moveManagedRoot(const LocalModelStorageDirectoryDescriptor& appSupport, const std::string& rootName,
                     const std::string& quarantineName) {
  if (const int result = renameExclusive(appSupport, rootName, quarantineName); result < 0) {
    throwPosix(Op::quarantineManagedRoot, result);
  }
  // The move has happened and stays, whether or not it is durable.
  syncDescriptor(appSupport, Op::syncQuarantinedManagedRoot);
}

// Best effort: what goes wrong is only logged.
void restoreQuarantine(const LocalModelStorageDirectoryDescriptor& appSupport, const std::string& quarantineName,
                       const std::string& rootName, Logger& logger) {
  // The same exclusive rename is used to go back, so a new root created since the move stays. The
  // restore then fails with EEXIST, and that errno is logged as a positive number.
  if (const int result = renameExclusive(appSupport, quarantineName, rootName); result < 0) {
    logger.log(Logger::Level::error, Component::service, "local_model_managed_root_restore_failed", std::nullopt,
               {{"operation", "restore_managed_root"},
                {"quarantine_name", quarantineName},
                {"managed_root", rootName},
                {"error_code", std::to_string(-result)}});
    return;
  }
  // A sync failure after a successful restore is only a warning, because the entry is already back
  // under the root's name either way.
  try {
    syncDescriptor(appSupport, Op::syncRestoredManagedRoot);
  } catch (const Error& error) {
    logger.log(Logger::Level::warn, Component::service, "local_model_managed_root_restore_unsynced", std::nullopt,
               {{"operation", "sync_restored_managed_root"},
                {"managed_root", rootName},
                {"error_code", error.description()}});
  }
}

}  // namespace

// Worked examples: 999'999 ns after the epoch gives "0", -1'500'000 ns gives "-1" (not "-2"), and
// -86'400'000'000'001 ns gives "-86400000".
std::string LocalModelManagedStorageRecovery::quarantineName(std::string_view rootName,
                                                             std::chrono::system_clock::time_point timestamp,
                                                             const Uuid& nonce) {
  // duration_cast truncates toward zero, before 1970 as after.
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(timestamp.time_since_epoch());
  std::string uuid = nonce.toString();
  // Each character is cast to unsigned char first, since passing a negative char to std::tolower
  // is undefined.
  for (char& character : uuid) character = static_cast<char>(std::tolower(static_cast<unsigned char>(character)));
  return std::string(rootName) + ".quarantine-" + std::to_string(static_cast<std::int64_t>(milliseconds.count())) +
         "-" + uuid;
}

std::optional<LocalModelManagedStorageRecovery::QuarantinedRoot> LocalModelManagedStorageRecovery::quarantineManagedRoot(
    const std::filesystem::path& appSupportFolder, std::chrono::system_clock::time_point timestamp, const Uuid& nonce,
    Logger& logger, FileSystem& fileSystem) {
  // The empty path is refused here before anything is logged or opened; the tests expect the same
  // error for a relative path.
  if (appSupportFolder.empty()) throw Error::pathMustBeAbsolute();
  const std::string rootName(localModelManagedDirectoryName(LocalModelManagedDirectoryID::managedRoot));
  logger.info(Component::service, "local_model_managed_root_quarantine_started", {{"managed_root", rootName}});

  const auto appSupport =
      LocalModelManagedStoragePOSIX::openAbsoluteDirectory(appSupportFolder, LocalModelStorageBootstrapAuthority{}, fileSystem);
  // The support folder is checked before any entry inside it is examined or moved.
  LocalModelManagedStoragePOSIX::validateDirectory(appSupport, false);

  const auto before = managedRootMetadata(appSupport, rootName);
  if (!before) {
    logger.info(Component::service, "local_model_managed_root_quarantine_skipped", {{"reason", "managed_root_absent"}});
    return std::nullopt;
  }

  // The name depends only on the caller's timestamp and nonce, so repeated calls with the same
  // pair produce the same name. If that name is taken, the exclusive rename fails with EEXIST and
  // nothing merges.
  const std::string name = quarantineName(rootName, timestamp, nonce);
  moveManagedRoot(appSupport, rootName, name);

  std::optional<EntryStatus> after;
  // A failed stat of the new name is swallowed on purpose. `after` stays empty, so control reaches
  // the restore below instead of leaving an unverified entry under the quarantine name.
  try {
    after = managedRootMetadata(appSupport, name);
  } catch (const Error&) {
    // Whatever stands under the new name cannot be shown to be the root.
  }
  // Only the identity is compared, not the kind of entry. A file or a link under the root's name
  // is moved as well and reported with isDirectory false.
  if (after && after->identity == before->identity) {
    QuarantinedRoot result{appSupportFolder / name, before->isFolder()};
    logger.info(Component::service, "local_model_managed_root_quarantine_finished",
                {{"quarantine_path", result.path.string()}});
    return result;
  }
  // Whether the restore works or not, the call ends with pathIdentityChanged.
  restoreQuarantine(appSupport, name, rootName, logger);
  throw Error::pathIdentityChanged();
}

}  // namespace murmurel
