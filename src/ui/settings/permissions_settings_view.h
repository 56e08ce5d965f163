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
  // Subscribes a handler to the dictation state's change notification, which is told
  // on the main thread; returns what ends the subscription.
  using Observe = std::function<std::function<void()>(std::function<void()> changed)>;

  // The flags as the dictation state holds them now. Required.
  std::function<PermissionFlags()> flags;
  // Reads both permissions again, without asking the user (AppState::checkPermissions).
  std::function<void()> checkPermissions;
  // Opens the desktop's accessibility settings; empty: nothing.
  std::function<void()> openAccessibilitySettings;
  // Where the view learns that others changed the flags (the shell, on a permission
  // change); empty: the rows are read again only on appearing and on "Refresh Status".
  Observe observe;
};

// The flags and the check of `appState`, which must outlive what is built from them,
// and `observe`, the change notification of that same state.
PermissionsSettingsServices permissionsServicesFor(AppState& appState, PermissionsSettingsServices::Observe observe,
                                                   std::function<void()> openAccessibilitySettings);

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
  // `services` must outlive the view. The rows follow the dictation state's change
  // notification from here until the view is destroyed.
  explicit PermissionsSettingsView(PermissionsSettingsServices services, QWidget* parent = nullptr);
  ~PermissionsSettingsView() override;
  PermissionsSettingsView(const PermissionsSettingsView&) = delete;
  PermissionsSettingsView& operator=(const PermissionsSettingsView&) = delete;

  // Shows the flags as they are now.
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
  std::function<void()> unobserve_;
};

}  // namespace murmurel
