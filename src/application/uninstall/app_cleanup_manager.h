#pragma once

// The full uninstall: everything Murmurel keeps in the user's home (its data, log, cache
// and settings folders, the model store inside the data folder, the polish model
// folders outside them and its launch-at-login entry), then the installed program
// itself when it was installed into a folder of its own in the user's home.
//
// It runs in two steps so that nothing is deleted before the user agrees: `plan()`
// looks and touches nothing; the caller shows the plan and asks; only
// `performFullCleanup(plan)` deletes. A plan can only come from `plan()`.
//
// The installed program cannot remove itself while it runs: a small bash script does it
// after this process has exited. The script waits for the end of a pipe whose writing
// end only this process holds, so a process id that the system hands to another program
// meanwhile cannot make it start early. A program installed by the system (a package,
// an administrator's install outside the home folder), a shared folder such as
// ~/.local, or a build folder is never deleted: the plan says how to remove it instead.

#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "application/uninstall/install_record.h"
#include "base/paths.h"
#include "local_model/provisioning/model_storage_cleanup.h"

namespace murmurel {

class Logger;

// Where the uninstall looks, from the environment (of) or set by a test.
struct AppCleanupLocations {
  // $HOME as the environment has it: unset, empty or relative refuses the uninstall, so
  // that nothing is ever deleted relative to the working folder.
  std::optional<std::string> homeVariable;
  // The data folders (from HOME and the XDG variables).
  AppPaths paths;
  // $XDG_RUNTIME_DIR: where the self-removal script is made. When it is unset or not a
  // private folder of this user, a private folder is made in `temporaryFolder` instead.
  std::optional<std::string> runtimeDirectoryVariable;
  std::filesystem::path temporaryFolder = "/tmp";
  // This program as installed (links resolved).
  std::filesystem::path executable;
  // Runs the self-removal script.
  std::filesystem::path shell = "/bin/bash";

  // `paths` and the variables they were read from; the program is /proc/self/exe.
  static AppCleanupLocations of(const AppPaths& paths, const EnvironmentVariables& variables);
};

// What a full uninstall would remove, for the confirmation the user is shown.
class UninstallPlan {
 public:
  struct Folder {
    std::string description;  // "Application Support", "Logs", "Caches", "Settings"
    std::filesystem::path path;
  };

  // The folders removed with their contents, in this order; the model targets are
  // removed after the first two.
  const std::vector<Folder>& folders() const { return folders_; }
  // The desktop's entry that starts Murmurel at login ("murmurel.desktop" in the
  // autostart folder beside the settings folder), removed last: it would start a
  // program that is gone, or one that stays, at every login.
  const Folder& launchAtLoginEntry() const { return launchAtLoginEntry_; }
  const std::vector<ModelStorageCleanup::CleanupTarget>& modelTargets() const { return modelTargets_; }

  InstallationKind installation() const { return installation_; }
  // The install folder (the recorded prefix), or the program's own folder without one.
  const std::filesystem::path& installFolder() const { return installFolder_; }
  bool removesInstalledFiles() const { return installation_ == InstallationKind::ownFolderInHome; }
  // One or two sentences for the user: what happens to the installed program and, when
  // it stays, how to remove it.
  const std::string& installedFilesNote() const { return installedFilesNote_; }

 private:
  friend class AppCleanupManager;
  UninstallPlan() = default;

  std::vector<Folder> folders_;
  Folder launchAtLoginEntry_;
  std::vector<ModelStorageCleanup::CleanupTarget> modelTargets_;
  InstallationKind installation_ = InstallationKind::notInstalled;
  std::filesystem::path installFolder_;
  std::string installedFilesNote_;
};

// The uninstall cannot start: what() is the text the user is shown.
class UninstallRefusedError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class AppCleanupManager {
 public:
  // `requestTermination` asks the application to quit (its normal quit sequence); it is
  // called once, after the self-removal script has started. The file system (the
  // installation is read through it) and the logger are borrowed.
  AppCleanupManager(FileSystem& fileSystem, AppCleanupLocations locations, Logger& logger,
                    std::function<void()> requestTermination);
  ~AppCleanupManager();
  AppCleanupManager(const AppCleanupManager&) = delete;
  AppCleanupManager& operator=(const AppCleanupManager&) = delete;

  // Looks at the folders and the installation; deletes, creates and starts nothing.
  // Throws UninstallRefusedError when HOME is unset, empty or relative, or a data folder
  // is not an absolute folder of Murmurel's own.
  UninstallPlan plan() const;

  // After the user has confirmed `plan`: deletes its folders and model targets (each
  // failure is logged and the next step runs), then starts the self-removal script and
  // asks the application to quit. True when the script started; false when it could not
  // be written or started (what was deleted stays deleted, the application keeps
  // running). Runs on the main thread; the file operations are synchronous.
  bool performFullCleanup(const UninstallPlan& plan);

 private:
  // A folder with its contents, or a file.
  void deleteDirectory(const std::filesystem::path& folder, const std::string& description);
  void deleteManagedModelStorage(const UninstallPlan& plan);
  bool selfDelete(const UninstallPlan& plan);

  FileSystem& fileSystem_;
  AppCleanupLocations locations_;
  Logger& logger_;
  std::function<void()> requestTermination_;
  // The writing end of each started script's pipe. Never closed: the scripts wait for
  // this process's exit, not for this object's.
  std::vector<int> exitWatches_;
};

}  // namespace murmurel
