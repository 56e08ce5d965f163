#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <string>

#include "ui/settings/settings_widgets.h"

class QLabel;

namespace murmurel {

class AppState;
class SymbolImageView;

struct PermissionFlags {
  bool microphone = false;
  bool accessibility = false;
};

struct PermissionsSettingsServices {
  // The flags as the dictation state holds them now. Required.
  std::function<PermissionFlags()> flags;
  // Reads both permissions again, without asking the user (AppState::checkPermissions).
  std::function<void()> checkPermissions;
  // Opens the desktop's accessibility settings; empty: nothing.
  std::function<void()> openAccessibilitySettings;
};

// The flags and the check of `appState`, which must outlive what is built from them.
PermissionsSettingsServices permissionsServicesFor(AppState& appState, std::function<void()> openAccessibilitySettings);

// One permission: its symbol and name, then a green check with "Granted" or an orange
// cross with "Required".
class PermissionStatusRow final : public QWidget {
 public:
  PermissionStatusRow(std::string icon, const QString& title, bool granted, QWidget* parent = nullptr);

  void setGranted(bool granted);
  bool granted() const { return granted_; }
  QLabel& stateLabel() { return *state_; }
  SymbolImageView& stateSymbol() { return *stateSymbol_; }

 private:
  bool granted_ = false;
  SymbolImageView* stateSymbol_ = nullptr;
  QLabel* state_ = nullptr;
};

// The Permissions tab: whether the microphone and accessibility are granted, a button to
// the desktop's accessibility settings and one that reads both again. It never asks for
// a permission itself; the setup window does.
class PermissionsSettingsView final : public SettingsScrollPage {
 public:
  // `services` must outlive the view.
  explicit PermissionsSettingsView(PermissionsSettingsServices services, QWidget* parent = nullptr);

  // Shows the flags as they are now; the window calls it when the dictation state
  // announces a change.
  void updateRows();

  PermissionStatusRow& microphoneRow() { return *microphone_; }
  PermissionStatusRow& accessibilityRow() { return *accessibility_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void checkPermissions();

  PermissionsSettingsServices services_;
  PermissionStatusRow* microphone_ = nullptr;
  PermissionStatusRow* accessibility_ = nullptr;
};

}  // namespace murmurel
