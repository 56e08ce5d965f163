/*
 * Lists what a full uninstall removes outside the application's own folders, and deletes it.
 * fullUninstallTargets only joins paths onto the home folder and the cache folder; it never looks
 * at the disk. cleanup then takes the targets in the order given and sorts each id into deleted,
 * missing or failed. It never stops early: a failure is logged and the loop goes on.
 */
#include "local_model/provisioning/model_storage_cleanup.h"

#include <array>
#include <string_view>
#include <system_error>

#include <nlohmann/json.hpp>

#include "diagnostics/logger.h"

namespace murmurel {

namespace {

// Polish model folders that earlier releases installed. kept: an uninstall removes the
// folders by these stored names.
constexpr std::array<std::string_view, 1> kObsoleteLiteRTModelDirectoryNames{"gemma4-e4b-litert"};
// Ids and paths are built from this name, so the id of each model target ends in its folder name.
constexpr std::string_view kCurrentLiteRTModelDirectoryName = "gemma4-e2b-litert";

}  // namespace

std::vector<ModelStorageCleanup::CleanupTarget> ModelStorageCleanup::fullUninstallTargets(
    const std::filesystem::path& homeDirectory, const std::filesystem::path& applicationCacheFolder) {
  // Every model folder, current or obsolete, lies under "<home>/.litert-lm/models".
  const std::filesystem::path models = homeDirectory / ".litert-lm" / "models";
  std::vector<CleanupTarget> targets;
  for (const std::string_view name : kObsoleteLiteRTModelDirectoryNames) {
    targets.push_back({"litert.model." + std::string(name), models / name});
  }
  // The current folder comes after the obsolete ones, so the targets are always in the order
  // obsolete, current, cache.
  targets.push_back({"litert.model." + std::string(kCurrentLiteRTModelDirectoryName),
                     models / kCurrentLiteRTModelDirectoryName});
  targets.push_back({"litert.cache.default", applicationCacheFolder / "LiteRTLM"});
  return targets;
}

ModelStorageCleanup::Summary ModelStorageCleanup::cleanup(const std::vector<CleanupTarget>& targets, Logger& logger) {
  Summary summary;
  for (const CleanupTarget& target : targets) {
    std::error_code error;
    // Not following a link: a link at the target's place is the thing to remove.
    const auto status = std::filesystem::symlink_status(target.url, error);
    // An absent target counts as missing and is never treated as a failure, so running an
    // uninstall twice reports missing instead of failed.
    if (status.type() == std::filesystem::file_type::not_found) {
      summary.missing.push_back(target.id);
      continue;
    }
    // If the status could not be read for any other reason, the removal is skipped and the error
    // falls through to the failed branch.
    if (!error) {
      error.clear();
      // remove_all removes a symlink itself rather than the folder it points at, so whatever lies
      // outside the target survives.
      std::filesystem::remove_all(target.url, error);
    }
    if (!error) {
      summary.deleted.push_back(target.id);
      continue;
    }
    summary.failed.push_back(target.id);
    // The warning carries the filesystem error's message and the target's id, so a log reader can
    // tell which folder stayed behind.
    logger.log(Logger::Level::warn, Logger::Component::app, "model_storage_cleanup_delete_failed",
               std::string_view(error.message()), nlohmann::json{{"target_id", target.id}});
  }
  return summary;
}

}  // namespace murmurel
