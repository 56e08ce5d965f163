#pragma once

// What the tray window shows while the microphone or Accessibility is missing: which
// of the two is granted, a notice when Accessibility needs a restart to work, and
// "Fix Setup", "Check for Updates" and "Quit".

#include <QWidget>

#include <cstdint>
#include <functional>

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

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  PermissionManager& permissions_;
  const StatusMenuActions& actions_;
  SymbolImageView* microphoneStatus_;
  SymbolImageView* accessibilityStatus_;
  QWidget* restartNotice_;
  std::uint64_t observer_ = 0;
};

}  // namespace murmurel
