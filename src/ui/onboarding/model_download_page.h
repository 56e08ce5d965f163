#pragma once

#include <QPointer>
#include <QWidget>

#include <functional>
#include <optional>
#include <string_view>

#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"

class QLabel;
class QPushButton;
class QVBoxLayout;

namespace murmurel {

class ModelProgressRow;
class ModelSetupModel;
class OverallModelProgress;

// The page on which the user installs, repairs or resumes the local models. It shows
// what the lifecycle publishes (a row per model, the overall download) and offers the
// lifecycle's next step as its one real action. It never moves on by itself: "Continue"
// appears once the models are ready, or ready without polish.
class ModelDownloadPage final : public QWidget {
 public:
  struct Actions {
    std::function<void()> onComplete;          // "Continue"
    std::function<void()> quitApp;             // "Quit App"
    std::function<void()> showStorageLocation;  // reveals the folder that holds the model store
    std::function<void()> checkForUpdates;      // empty: no "Check for Updates"
  };

  // What the action area holds, the first case that applies.
  enum class ActionArea {
    continueOnly,            // ready: "Continue"
    actionAndContinue,       // degraded: the model action, then "Continue"
    quitApp,                 // needs a relaunch
    blocked,                 // the model action and "Show Storage Location" (and the recovery note)
    actionButton,            // the model action alone
    empty,                   // a check or an action runs
  };

  static ActionArea actionArea(LocalModelLifecycleState state, bool isRunning);
  // The model action's title for the lifecycle's primary action.
  static std::string_view actionTitle(std::optional<LocalModelLifecycleActionKind> action, bool installAttempted);

  static constexpr std::string_view kRecoveryNote =
      "Murmurel will set the existing model files aside, create clean model storage, and re-download the models. "
      "Your history and settings will not be changed.";

  // `model` must outlive the page.
  ModelDownloadPage(ModelSetupModel& model, Actions actions, QWidget* parent = nullptr);
  ~ModelDownloadPage() override;

  bool isRunning() const { return runningTasks_ > 0; }
  bool installAttempted() const { return installAttempted_; }

  QPushButton* modelActionButton() const { return actionButton_; }
  QPushButton* continueButton() const { return continueButton_; }
  QPushButton* quitButton() const { return quitButton_; }
  QPushButton* storageButton() const { return storageButton_; }
  QLabel* recoveryNote() const { return recoveryNote_; }
  // Why the models need the user and what to do; hidden while there is nothing to say.
  QWidget* failureNotice() const { return failureNotice_; }
  QLabel* failureText() const { return failureText_; }
  ModelProgressRow* speechRow() const { return speechRow_; }
  ModelProgressRow* polishRow() const { return polishRow_; }
  OverallModelProgress* overallProgress() const { return overall_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void render();
  void pressModelAction();
  // One check or action more, or fewer, in flight.
  void taskStarted();
  void taskFinished();

  ModelSetupModel& model_;
  Actions actions_;
  std::function<void()> unobserve_;
  // Overlapping tasks (the check still running when the button is pressed) each clear
  // their own share.
  int runningTasks_ = 0;
  bool installAttempted_ = false;
  std::shared_ptr<ModelDownloadPage*> self_;

  QVBoxLayout* stack_;
  ModelProgressRow* speechRow_;
  ModelProgressRow* polishRow_;
  QWidget* overallDivider_;
  OverallModelProgress* overall_;
  QWidget* actionArea_;
  QPushButton* actionButton_;
  QPushButton* continueButton_;
  QPushButton* quitButton_;
  QPushButton* storageButton_;
  QLabel* recoveryNote_;
  QWidget* failureNotice_;
  QLabel* failureText_;
};

}  // namespace murmurel
