/*
 * Builds an uninstall plan from the environment's locations and then carries it out.
 * AppCleanupLocations::of reads HOME, XDG_RUNTIME_DIR, TMPDIR and the resolved executable path.
 * plan() checks HOME and every data folder, throwing UninstallRefusedError before the installation
 * is assessed, and fills the plan with folders, model targets and the installation's kind and
 * note. performFullCleanup deletes the first two data folders, then the model targets, then the
 * other folders and the autostart entry, and last hands off to selfDelete. selfDelete requests
 * termination only after the script has launched.
 */
#include "application/uninstall/app_cleanup_manager.h"

#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "application/uninstall/self_removal_script.h"
#include "diagnostics/logger.h"

namespace murmurel {
namespace {

namespace fs = std::filesystem;

constexpr auto kApp = Logger::Component::app;
// Every data folder's last component must equal this name or plan() refuses. So a settings folder
// set to "/home/u" (filename "u") can never make the whole home get removed.
constexpr const char* kAppFolderName = "MURMUREL";

// notInstalled, and any kind the switch does not list, falls through to the build-folder sentence
// after the switch.
std::string installedFilesNote(const InstallationAssessment& installation) {
  const std::string folder = installation.folder.string();
  switch (installation.kind) {
    case InstallationKind::ownFolderInHome:
      return "Murmurel's install folder " + folder + " is removed after Murmurel quits.";
    case InstallationKind::sharedFolderInHome:
      return "Murmurel is installed in " + folder +
             ", which holds other files too, so its program files stay. To remove them, delete the files listed in " +
             installation.recordFile.string() + ".";
    case InstallationKind::outsideHome:
      return "Murmurel is installed in " + folder +
             ", outside your home folder, and stays. Remove it with the package manager or the administrator "
             "account that installed it.";
    case InstallationKind::notInstalled:
      break;
  }
  return "Murmurel runs from " + folder +
         ", which is not an installation of its own (a build folder, for example), and stays. Delete that folder "
         "yourself when you no longer need it.";
}

}  // namespace

AppCleanupLocations AppCleanupLocations::of(const AppPaths& paths, const EnvironmentVariables& variables) {
  AppCleanupLocations locations;
  // An unset variable stays nullopt here; refusing it is left to plan().
  locations.homeVariable = variableValue(variables, "HOME");
  locations.paths = paths;
  locations.runtimeDirectoryVariable = variableValue(variables, "XDG_RUNTIME_DIR");
  // When absolutePathVariable returns nothing, the "/tmp" default from the struct's initializer
  // stays.
  if (const std::optional<std::string> temporary = absolutePathVariable(variables, "TMPDIR")) {
    locations.temporaryFolder = *temporary;
  }
  // With the error_code overload a failed readlink leaves executable empty instead of throwing,
  // and assessInstallation then gets the empty path.
  std::error_code error;
  locations.executable = fs::read_symlink("/proc/self/exe", error);
  return locations;
}

AppCleanupManager::AppCleanupManager(FileSystem& fileSystem, AppCleanupLocations locations, Logger& logger,
                                     std::function<void()> requestTermination)
    : fileSystem_(fileSystem),
      locations_(std::move(locations)),
      logger_(logger),
      requestTermination_(std::move(requestTermination)) {}

AppCleanupManager::~AppCleanupManager() = default;

UninstallPlan AppCleanupManager::plan() const {
  const std::optional<std::string>& homeText = locations_.homeVariable;
  // HOME is refused before any path is built from it, so a relative value can never make later
  // paths resolve against the working folder.
  if (!homeText || homeText->empty() || homeText->front() != '/') {
    throw UninstallRefusedError(
        "Murmurel cannot find your home folder (HOME is empty or not an absolute path), so it removes nothing.");
  }
  // E.g. "/home/u/../v" becomes "/home/v", so later comparisons see one spelling of the home
  // folder.
  const fs::path home = fs::path(*homeText).lexically_normal();

  UninstallPlan plan;
  const AppPaths& paths = locations_.paths;
  // This order is the deletion order performFullCleanup relies on: indices 0 and 1 go before the
  // model targets, 2 and 3 after them.
  plan.folders_ = {{"Application Support", paths.appSupportFolder},
                   {"Logs", paths.supportLogFolder},
                   {"Caches", paths.cacheFolder},
                   {"Settings", paths.configFolder}};
  for (const UninstallPlan::Folder& folder : plan.folders_) {
    // Only ever a folder named after Murmurel, at an absolute place.
    if (!folder.path.is_absolute() || folder.path.lexically_normal() != folder.path ||
        folder.path.filename() != kAppFolderName) {
      throw UninstallRefusedError("Murmurel's " + folder.description + " folder \"" + folder.path.string() +
                                  "\" is not a folder of its own, so it removes nothing.");
    }
  }
  // E.g. configFolder "/home/u/.config/MURMUREL" gives
  // "/home/u/.config/autostart/murmurel.desktop". The check above does not cover this path.
  plan.launchAtLoginEntry_ = {"Launch at Login", paths.configFolder.parent_path() / "autostart" / "murmurel.desktop"};
  plan.modelTargets_ = ModelStorageCleanup::fullUninstallTargets(home, paths.cacheFolder);
  const InstallationAssessment installation = assessInstallation(fileSystem_, locations_.executable, home);
  plan.installation_ = installation.kind;
  plan.installFolder_ = installation.folder;
  plan.installedFilesNote_ = installedFilesNote(installation);
  return plan;
}

bool AppCleanupManager::performFullCleanup(const UninstallPlan& plan) {
  logger_.info(kApp, "Starting full app cleanup");
  const std::vector<UninstallPlan::Folder>& folders = plan.folders();
  // The two loops split at index 2, so each folder is deleted exactly once; the bound also stops a
  // shorter list from being read past its end.
  for (std::size_t i = 0; i < folders.size() && i < 2; ++i) deleteDirectory(folders[i].path, folders[i].description);
  deleteManagedModelStorage(plan);
  // The polish cache is a model target inside the cache folder: counted there first.
  for (std::size_t i = 2; i < folders.size(); ++i) deleteDirectory(folders[i].path, folders[i].description);
  // deleteDirectory handles a single file too, because remove_all removes a plain file.
  deleteDirectory(plan.launchAtLoginEntry().path, plan.launchAtLoginEntry().description);
  // Earlier deletion failures are only logged, so the result depends on the script alone.
  return selfDelete(plan);
}

void AppCleanupManager::deleteDirectory(const fs::path& folder, const std::string& description) {
  std::error_code error;
  // A status error other than not-found skips remove_all and is logged as a failure below.
  const fs::file_status status = fs::symlink_status(folder, error);
  if (status.type() == fs::file_type::not_found) {
    logger_.debug(kApp, description + " not found: " + folder.string());
    return;
  }
  // A link at the folder's place is removed itself, never followed.
  if (!error) fs::remove_all(folder, error);
  if (error) {
    logger_.log(Logger::Level::error, kApp, "Failed to delete " + description, std::string_view(error.message()),
                nullptr);
    return;
  }
  logger_.info(kApp, "Deleted " + description + ": " + folder.string());
}

void AppCleanupManager::deleteManagedModelStorage(const UninstallPlan& plan) {
  // Only the three counts are logged here; the summary is not inspected further, so failed targets
  // do not change the method's result.
  const ModelStorageCleanup::Summary summary = ModelStorageCleanup::cleanup(plan.modelTargets(), logger_);
  logger_.info(kApp, "Full cleanup model storage finished",
               {{"deleted_count", summary.deleted.size()},
                {"missing_count", summary.missing.size()},
                {"failed_count", summary.failed.size()}});
}

bool AppCleanupManager::selfDelete(const UninstallPlan& plan) {
  SelfRemovalScriptContent content;
  // All plan folders go to the script, whether or not deleting them above succeeded. The install
  // folder is passed only for an install folder of its own.
  for (const UninstallPlan::Folder& folder : plan.folders()) content.dataFolders.push_back(folder.path);
  if (plan.removesInstalledFiles()) content.installFolder = plan.installFolder();

  // Declared outside the try so the catch can undo whatever steps completed: close the descriptor,
  // unlink the script, then remove the private folder.
  ScriptFile file;
  try {
    std::optional<fs::path> folder = usableRuntimeDirectory(locations_.runtimeDirectoryVariable);
    if (!folder) {
      // No private runtime folder: one of our own in the temporary folder, which only
      // this user may enter and whose name nobody can guess ahead.
      std::string pattern = (locations_.temporaryFolder / "murmurel-uninstall-XXXXXX").string();
      // mkdtemp rewrites the trailing XXXXXX inside pattern's own buffer. After the call, pattern
      // names the folder it actually made, which is why it becomes privateFolder.
      if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(),
                                "cannot make a private folder in " + locations_.temporaryFolder.string());
      }
      content.privateFolder = pattern;
      folder = content.privateFolder;
      logger_.info(kApp, "XDG_RUNTIME_DIR is not a private folder; the cleanup script goes into " + pattern);
    }
    file = createScriptFile(*folder, ::getpid());
    content.scriptPath = file.path;
    writeScriptFile(file, selfRemovalScriptText(content));
    logger_.info(kApp, "Launching cleanup trampoline: " + content.scriptPath.string());
    exitWatches_.push_back(launchScript(locations_.shell, content.scriptPath));
  } catch (const std::exception& error) {
    if (file.fd >= 0) ::close(file.fd);
    if (!content.scriptPath.empty()) ::unlink(content.scriptPath.c_str());
    if (content.privateFolder) ::rmdir(content.privateFolder->c_str());
    logger_.log(Logger::Level::error, kApp, "Failed to create cleanup trampoline", std::string_view(error.what()),
                nullptr);
    return false;
  }
  // Reached only once launchScript returned; on any failure the catch returns false and the
  // application keeps running.
  if (requestTermination_) requestTermination_();
  return true;
}

}  // namespace murmurel
