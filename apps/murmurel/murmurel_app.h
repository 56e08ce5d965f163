#pragma once

// The application as one call: the composition root of `murmurel`. The executable's
// main() runs it as it is; the system tests run the same root with the few parts a
// test must choose itself (the model catalog and where its files come from, the worker
// with deterministic engines, the setup window's driver), so that what they start is
// the application.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include "local_model/vocabulary/local_model_pinned_catalog.h"
#include "platform/linux/curl_model_file_download_provider.h"

namespace murmurel {

class ApplicationAssembly;
class Logger;
class SetupWindowController;
struct ShellActions;

struct MurmurelBuild {
  // The model files to install; production's pins unless a test build hands its own.
  std::optional<LocalModelPinnedCatalog> modelCatalog;
  // How model files are fetched (a test build's certificate authority and host names).
  std::optional<CurlModelFileDownloadProvider::Options> modelDownloads;
  // The worker's executable; empty: "murmurel-worker" beside the application.
  std::filesystem::path workerExecutable;
  // The setup window; empty: the application's own.
  std::function<std::unique_ptr<SetupWindowController>(ApplicationAssembly&, Logger&)> makeSetupWindow;
  // Told once the shell runs, with what the windows may ask of it.
  std::function<void(ShellActions&)> onShellStarted;
  // Whether the desktop has a tray; nullopt: ask the desktop.
  std::optional<bool> trayAvailable;
  // How long a start waits for an instance that is quitting to end; nullopt: the
  // application's own bound.
  std::optional<std::chrono::milliseconds> instanceQuitWait;
};

// Parses the command line, makes sure only one instance runs, builds everything, runs
// the event loop and takes everything down; starts again afterwards when a restart was
// asked for. Returns the process's exit status.
int runMurmurel(int argc, char** argv, const MurmurelBuild& build);

}  // namespace murmurel
