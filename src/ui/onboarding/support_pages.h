#pragma once

#include <QDialog>
#include <QString>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QPushButton;

namespace murmurel {

class AppCleanupManager;
class UninstallPlan;

// The setup window's page for a processor Murmurel does not run on: why, and "Quit".
class UnsupportedPage final : public QWidget {
 public:
  explicit UnsupportedPage(std::function<void()> quit, QWidget* parent = nullptr);
};

// What the full uninstall would remove, shown before anything is: the folders, the
// model files kept elsewhere, and what happens to the installed program. "Uninstall"
// confirms; "Cancel" (and Escape, and closing) deletes nothing.
class UninstallConfirmationDialog final : public QDialog {
 public:
  UninstallConfirmationDialog(const UninstallPlan& plan, QWidget* parent);
};

// The setup window's page for a machine with less than 16 GiB of memory: how much it
// has, "Quit", and "Uninstall & Clean Up", which removes Murmurel and its data after the
// user confirmed what it will remove.
class InsufficientRAMPage final : public QWidget {
 public:
  static constexpr const char* kCleanupFailedMessage = "Cleanup failed. Please delete the app manually.";

  // The installed memory in whole gibibytes. `cleanup` must outlive the page (nullptr:
  // the uninstall button stays disabled); `quit` runs the application's normal quit.
  InsufficientRAMPage(std::int64_t detectedRAM, AppCleanupManager* cleanup, std::function<void()> quit,
                      QWidget* parent = nullptr);
  ~InsufficientRAMPage() override;

  static QString memoryMessage(std::int64_t detectedRAM);

  bool isCleaningUp() const { return isCleaningUp_; }
  const std::optional<QString>& cleanupError() const { return cleanupError_; }

 private:
  void performCleanup();
  void startConfirmedCleanup();
  void showState();

  AppCleanupManager* cleanup_;
  bool isCleaningUp_ = false;
  std::optional<QString> cleanupError_;
  std::unique_ptr<UninstallPlan> plan_;
  QPushButton* uninstall_ = nullptr;
  QWidget* progress_ = nullptr;
  QLabel* error_ = nullptr;
  UninstallConfirmationDialog* confirmation_ = nullptr;
};

}  // namespace murmurel
