#pragma once

// What the tray window shows while the microphone or Accessibility is missing: which
// of the two is granted, a notice when Accessibility needs a restart to work, why the
// local models need the user when they do, and "Fix Setup", "Check for Updates" and
// "Quit".

#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

class QLabel;
class QPushButton;

namespace murmurel {

class PermissionManager;
class SymbolImageView;
struct StatusMenuActions;

class SimplePermissionStatusView final : public QWidget {
 public:
  // Both must outlive the view.
  SimplePermissionStatusView(PermissionManager& permissions, const StatusMenuActions& actions,
                             QWidget* parent = nullptr);
  ~SimplePermissionStatusView() override;

  // Shows the permission manager's states as they are now.
  void refresh();
  // "Fix Setup": the setup window at its permissions page; when it ends, the session's
  // flags follow the permission manager.
  void fixSetup();

  bool microphoneShownGranted() const;
  bool accessibilityShownGranted() const;
  bool showsRestartNotice() const;

  // The lifecycle's sentence and the failure's explanation while the models wait on the
  // user (needs repair, needs a relaunch, blocked); `shown` false hides the notice.
  void showModelNotice(bool shown, const std::string& status, const std::string& explanation);
  // Hidden while the models need nothing of the user.
  QWidget* modelNotice() const { return modelNotice_; }
  QLabel* modelNoticeText() const { return modelNoticeText_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  PermissionManager& permissions_;
  const StatusMenuActions& actions_;
  SymbolImageView* microphoneStatus_;
  SymbolImageView* accessibilityStatus_;
  QWidget* restartNotice_;
  QWidget* modelNotice_;
  QLabel* modelNoticeText_;
  std::uint64_t observer_ = 0;
};

}  // namespace murmurel
