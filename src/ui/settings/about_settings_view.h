#pragma once

#include <QPushButton>
#include <QString>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <string_view>

#include "ui/settings/settings_widgets.h"

class QLabel;

namespace murmurel {

// Opens the desktop's file manager at a path (the default application of a folder), and
// tells the user when nothing could.
using OpenPathFunction = std::function<void(const std::filesystem::path&)>;

// Shows the support log folder in the file manager. A folder that does not exist is
// neither made nor reported: nothing happens then.
void openLogsFolder(const std::filesystem::path& supportLogFolder, const OpenPathFunction& openPath);

// "Open Logs Folder", a bordered button across the full width that runs openLogsFolder.
// `openPath` empty: nothing.
QPushButton* makeOpenLogsFolderButton(std::filesystem::path supportLogFolder, OpenPathFunction openPath,
                                      QWidget* parent);

// The About tab: the application's icon, name and version, what it does, and the
// engines that run: the Whisper speech model and the rule-based polish. No language
// model polishes text on this system, whatever the polish runtime is set to.
class AboutSettingsView final : public SettingsScrollPage {
 public:
  static constexpr std::string_view kFallbackVersion = "0.1.0";

  static constexpr std::string_view kDescription = "100% offline speech-to-text with rule-based polish";
  static constexpr std::string_view kEngines = "Powered by Whisper and rule-based polish";

  explicit AboutSettingsView(QWidget* parent = nullptr);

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
