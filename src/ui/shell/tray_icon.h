#pragma once

// The application's presence in the desktop's tray: an icon of the freedesktop icon
// theme that follows the readiness and the dictation state, and a tooltip that says
// the same in words. A click asks for the tray window.

#include <QObject>
#include <QSystemTrayIcon>

#include <functional>
#include <string>
#include <string_view>

#include "session/dictation_state.h"

class QIcon;

namespace murmurel {

class TrayIcon final : public QObject {
 public:
  explicit TrayIcon(QObject* parent = nullptr);
  ~TrayIcon() override;

  // Shows the icon for the readiness and the state; the same answer keeps the icon.
  void update(bool isServiceReady, const DictationState& state, const std::string& statusMessage);
  void show();
  void hide();

  // The theme name the icon shows now, and the tooltip.
  const std::string& iconName() const { return iconName_; }
  QString toolTip() const;
  // Where the icon sits on the screen; empty when the tray does not say.
  QRect geometry() const;

  // Told when the user clicks the icon.
  std::function<void()> onActivated;

  // The icon for a theme name: the theme's own, or one drawn here when the theme
  // lacks it (a desktop without an icon theme still shows something).
  static QIcon iconFor(std::string_view themeName);

 private:
  QSystemTrayIcon icon_;
  std::string iconName_;
};

// The tooltip's text for the readiness and the state.
std::string trayToolTip(bool isServiceReady, const DictationState& state, const std::string& statusMessage);

}  // namespace murmurel
