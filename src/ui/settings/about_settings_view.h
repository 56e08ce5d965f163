#pragma once

#include <QPushButton>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string_view>

#include "ui/settings/settings_widgets.h"
#include "worker/polish_runtime_selection.h"

class QLabel;

namespace murmurel {

// Opens the desktop's file manager at a path (the default application of a folder).
using OpenPathFunction = std::function<void(const std::filesystem::path&)>;
// QDesktopServices' opener, which hands the path to the desktop (xdg-open and the like).
void openWithDesktop(const std::filesystem::path& path);

// Shows the support log folder in the file manager. A folder that does not exist is
// neither made nor reported: nothing happens then.
void openLogsFolder(const std::filesystem::path& supportLogFolder, const OpenPathFunction& openPath);

// "Open Logs Folder", a bordered button across the full width that runs openLogsFolder.
// `openPath` empty: the desktop's opener.
QPushButton* makeOpenLogsFolderButton(std::filesystem::path supportLogFolder, OpenPathFunction openPath,
                                      QWidget* parent);

// The About tab: the application's icon, name and version, what it does, and which
// polish engine this process would run.
class AboutSettingsView final : public SettingsScrollPage {
 public:
  static constexpr std::string_view kFallbackVersion = "0.1.0";

  // `environment` empty: the process's environment, read each time the tab is built.
  explicit AboutSettingsView(std::function<EnvironmentMap()> environment = {}, QWidget* parent = nullptr);

  // The build's version, or "0.1.0" when the build gives none.
  static QString appVersion(std::string_view buildVersion);
  static QString appVersion();

  QLabel& versionLabel() { return *version_; }
  QLabel& runtimeLabel() { return *runtime_; }

 private:
  QLabel* version_ = nullptr;
  QLabel* runtime_ = nullptr;
};

}  // namespace murmurel
