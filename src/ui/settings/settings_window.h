#pragma once

#include <QPointer>
#include <QWidget>

#include <array>
#include <string_view>

#include "ui/settings/settings_services.h"

class QTabWidget;

namespace murmurel {

// The settings window: six tabs in a window of fixed size. Each tab is built when the
// window is, from the services, so a window opened again shows what is stored now.
class SettingsWindow final : public QWidget {
 public:
  struct TabInfo {
    std::string_view label;
    std::string_view symbol;  // the kit's symbol name of the tab's icon
  };
  static constexpr std::array<TabInfo, 6> kTabs = {{
      {"General", "gear"},
      {"Permissions", "lock.shield"},
      {"Snippets", "text.quote"},
      {"History", "clock.arrow.circlepath"},
      {"Diagnostics", "stethoscope"},
      {"About", "info.circle"},
  }};
  static constexpr int kWidth = 500;
  static constexpr int kHeight = 450;

  explicit SettingsWindow(const SettingsServices& services, QWidget* parent = nullptr);

  QTabWidget& tabs() { return *tabs_; }
  // The page of the tab labelled `label`; nullptr for no such tab.
  QWidget* page(std::string_view label) const;

 private:
  void addTab(QWidget* page);

  QTabWidget* tabs_ = nullptr;
};

// Keeps the one settings window: opening it again brings the open one forward instead
// of making a second. Closing the window deletes it; the next opening builds it anew.
class SettingsWindowController {
 public:
  // The services must outlive the controller.
  explicit SettingsWindowController(SettingsServices services);
  ~SettingsWindowController();
  SettingsWindowController(const SettingsWindowController&) = delete;
  SettingsWindowController& operator=(const SettingsWindowController&) = delete;

  // Shows the window, made now if none is open, raised and activated.
  void show();
  // The open window, or nullptr.
  SettingsWindow* window() const { return window_.data(); }

 private:
  SettingsServices services_;
  QPointer<SettingsWindow> window_;
};

}  // namespace murmurel
