#pragma once

#include <QWidget>

#include <functional>
#include <string>
#include <string_view>

#include "session/hands_free_sound.h"
#include "ui/settings/settings_services.h"
#include "ui/settings/settings_widgets.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QToolButton;

namespace murmurel {

class UserDefaults;

// One cue-sound choice: the stored sound, or the setting's default when the stored text
// names none, shown in a menu and played by the preview button beside it.
class HandsFreeSoundPickerRow final : public QWidget {
 public:
  // `setting` is the cue-sound setting the row reads and writes.
  HandsFreeSoundPickerRow(const QString& title, const settings::TextSetting& setting, UserDefaults& defaults,
                          CueSoundPlayer& player, QWidget* parent = nullptr);

  HandsFreeSound effectiveSound() const;
  QComboBox& picker() { return *picker_; }
  QToolButton& previewButton() { return *preview_; }

 private:
  void refresh();

  settings::TextSetting setting_;
  UserDefaults& defaults_;
  CueSoundPlayer& player_;
  QComboBox* picker_;
  QToolButton* preview_;
};

// A tip with a bullet and an "Open" button that runs `action`.
class FnTipRow final : public QWidget {
 public:
  FnTipRow(const QString& text, std::function<void()> action, QWidget* parent = nullptr);
};

// The General tab: launch at login, the hotkeys, the hands-free auto-stop, the cue
// sounds, tips on the Super key and the script of Chinese output. Every choice but
// launch at login is a user setting written the moment it is made; the services read it
// the next time they need it.
class GeneralSettingsView final : public QWidget {
 public:
  // Needs the services' user defaults, cue-sound player, login item and logger.
  // `launchAtLogin` is the switch's first state.
  GeneralSettingsView(const SettingsServices& services, bool launchAtLogin, QWidget* parent = nullptr);

  QCheckBox& launchAtLoginSwitch() { return *launchAtLogin_; }
  QLabel& handsFreeShortcut() { return *chord_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  QWidget* startupSection();
  QWidget* hotkeySection();
  QWidget* chineseSection();
  void setLaunchAtLogin(bool enabled);
  // Shows `on` without calling setLaunchAtLogin again.
  void resetLaunchAtLogin(bool on);
  void refreshHotkeys();
  // Stores the locale's variant when none is stored yet.
  void applyChineseDefault();

  SettingsServices services_;
  UserDefaults& defaults_;
  QCheckBox* launchAtLogin_ = nullptr;
  SegmentedPicker* trigger_ = nullptr;
  QLabel* chord_ = nullptr;
  QComboBox* autoStop_ = nullptr;
  SegmentedPicker* chinese_ = nullptr;
};

}  // namespace murmurel
