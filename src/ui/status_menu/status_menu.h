#pragma once

// The content of the tray window, one column 260 wide: what the application is doing
// (the dictation's state, or while the models are not ready the lifecycle's sentence
// with a row per model and a repair button), the last dictations to copy again, and
// "Report Issue", "Settings", "Check for Updates" and "Quit". While a permission is
// missing the setup-incomplete view stands in its place.

#include <QPoint>
#include <QRect>
#include <QSize>
#include <QWidget>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "session/history_manager.h"
#include "ui/status_menu/status_menu_model.h"

class QLabel;
class QMenu;
class QVBoxLayout;

namespace murmurel {

// Where a submenu of `menu` size opens for a row whose top is at `top`: beside the
// window `window` (its frame, in screen coordinates), on the right when it fits in
// `area` (the screen's free area), else on the left; moved up as far as needed to fit.
// Only a screen too narrow for either side puts it over the window.
QPoint submenuPosition(const QRect& window, int top, const QSize& menu, const QRect& area);

class MenuButton;
class PermissionManager;
class SimplePermissionStatusView;

// What the menu reads of the session; main thread only.
class StatusMenuSource {
 public:
  virtual ~StatusMenuSource() = default;
  virtual StatusMenuState state() const = 0;
  // The newest `count` dictations, newest first, handed to `done` on the main thread
  // once the history has them (after the writes already under way).
  virtual void loadRecentEntries(std::size_t count, std::function<void(std::vector<HistoryEntry>)> done) = 0;
  // Calls `changed` on the main thread after anything the menu reads changed; returns
  // the function that ends the subscription.
  virtual std::function<void()> observe(std::function<void()> changed) = 0;
};

// What the menu may ask of the application. An empty function leaves nothing to do.
struct StatusMenuActions {
  std::function<void()> openModelRepair;   // the setup window at its model page
  std::function<void()> openIssueReport;   // the issue report window
  std::function<void()> openSettings;      // also for "View All History..."
  std::function<void()> checkForUpdates;
  std::function<void()> quit;
  // The setup window at its permissions page; `onComplete` runs once when it ends.
  std::function<void(std::function<void()> onComplete)> openPermissionsSetup;
  // Writes the session's two permission flags (the gate).
  std::function<void(bool microphone, bool accessibility)> setPermissionFlags;
};

class StatusMenu final : public QWidget {
 public:
  static constexpr int kWidth = 260;

  // All three must outlive the menu.
  StatusMenu(StatusMenuSource& source, PermissionManager& permissions, StatusMenuActions actions,
             QWidget* parent = nullptr);
  ~StatusMenu() override;

  // Reads the session again and shows what changed; the shell calls it on every change.
  void refresh();

  // The entries listed under "Recent Transcriptions" and the submenu built from them.
  const std::vector<HistoryEntry>& recentEntries() const { return recentEntries_; }
  QMenu& recentTranscriptionsMenu() { return *recentMenu_; }
  bool showsSetupIncomplete() const;
  SimplePermissionStatusView& setupIncompleteView() { return *permissionView_; }

 protected:
  void showEvent(QShowEvent* event) override;
  bool event(QEvent* event) override;

 private:
  // refresh(); true when it asked for the recent entries.
  bool refreshShown();
  void buildReadyContent();
  void rebuildStatusRow(const StatusMenuState& s);
  void rebuildRecentMenu();
  void loadRecentEntries();
  // Opens "Recent Transcriptions" beside the window.
  void openRecentMenu();
  void copyEntry(const std::string& text);

  StatusMenuSource& source_;
  PermissionManager& permissions_;
  StatusMenuActions actions_;
  std::shared_ptr<StatusMenu*> alive_;
  std::function<void()> unsubscribe_;
  StatusMenuState shown_;
  bool gateWasOpen_ = false;
  bool loadedOnce_ = false;
  std::vector<HistoryEntry> recentEntries_;

  QWidget* ready_ = nullptr;
  QVBoxLayout* statusRowHost_ = nullptr;
  QWidget* statusRow_ = nullptr;
  QWidget* rawNotice_ = nullptr;
  MenuButton* recentButton_ = nullptr;
  MenuButton* reportIssue_ = nullptr;
  QMenu* recentMenu_ = nullptr;
  SimplePermissionStatusView* permissionView_ = nullptr;
};

}  // namespace murmurel
