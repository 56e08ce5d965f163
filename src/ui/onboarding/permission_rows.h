#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <string>

#include "session/permission_manager.h"

class QLabel;
class QPushButton;

namespace murmurel {

// The layout both permission rows share: a symbol, the title over a line that says what
// the permission is for, and the control that fits the state: "Grant", "Open Settings",
// or a badge ("Granted", "Restart needed").
class PermissionRow : public QWidget {
 public:
  QPushButton* grantButton() const { return grant_; }
  QPushButton* openSettingsButton() const { return openSettings_; }
  QWidget* grantedBadge() const { return grantedBadge_; }
  QWidget* restartBadge() const { return restartBadge_; }
  QLabel* grantNote() const { return grantNote_; }
  QLabel* subtitle() const { return subtitle_; }

 protected:
  PermissionRow(const std::string& symbol, const QString& title, const QString& subtitle, std::function<void()> onGrant,
                std::function<void()> onOpenSettings, QWidget* parent);

  enum class Badge { none, granted, restartNeeded };
  void showControls(bool grant, bool openSettings, Badge badge);
  // A caption under the subtitle that says what "Grant" does; hidden until set.
  void setGrantNote(const QString& note, bool visible);

 private:
  QLabel* subtitle_;
  QPushButton* grant_;
  QPushButton* openSettings_;
  QWidget* grantedBadge_;
  QWidget* restartBadge_;
  QLabel* grantNote_;
};

class MicrophonePermissionRow final : public PermissionRow {
 public:
  MicrophonePermissionRow(std::function<void()> onGrant, std::function<void()> onOpenSettings,
                          QWidget* parent = nullptr);
  void setState(MicrophonePermissionState state);
};

// On Linux a process is never refused Accessibility by a list the user keeps: what is
// missing is the desktop's accessibility support (the AT-SPI bus turned on) or an X
// server that lets us watch and type keys. So a refused state still offers "Grant",
// which turns the support on, beside "Open Settings" for what only the desktop can fix.
class AccessibilityPermissionRow final : public PermissionRow {
 public:
  static constexpr const char* kGrantNote =
      "Grant turns on the desktop's accessibility support (AT-SPI), which lets Murmurel read the field you "
      "dictate into.";

  AccessibilityPermissionRow(std::function<void()> onGrant, std::function<void()> onOpenSettings,
                             QWidget* parent = nullptr);
  void setState(AccessibilityPermissionState state);
  // The line under the title names the hold-to-talk key ("Ctrl").
  void setHoldKeyName(const std::string& key);
};

}  // namespace murmurel
