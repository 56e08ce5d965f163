#pragma once

#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "local_model/vocabulary/local_model_presentation_target.h"

class QPushButton;

namespace murmurel {

class AccessibilityPermissionRow;
class MainThreadTimer;
class MicrophonePermissionRow;
class ModelProgressRow;
class ModelSetupModel;
class PermissionManager;

// The page on which the user grants the microphone and Accessibility. While shown it
// keeps the permission manager polling, so the rows follow what the user changes
// elsewhere; once both are granted and the local models allow setup to go on it shows
// "Ready!" with "Next", and moves on by itself 1.5 s later, at most once per page.
class PermissionsPage final : public QWidget {
 public:
  static constexpr Clock::Duration kAutoAdvanceDelay = std::chrono::milliseconds(1500);

  struct Actions {
    std::function<void()> onNext;
    std::function<void()> onTroubleshoot;
    // The "Text Polish" row's retry: the model page in the same window.
    std::function<void()> showModelPage;
    // Opens the desktop's panel for a pane ("Privacy_Microphone", "Privacy_Accessibility").
    std::function<void(std::string_view pane)> openSettings;
    // "Restart App", offered while the key listener fails although Accessibility is
    // there: quits and starts again, or says why it cannot (the page then tells the
    // user to do it by hand and stays).
    std::function<std::optional<std::string>()> restartApp;
    // Brings the setup window forward after the microphone was asked for.
    std::function<void()> activate;
    // The hold-to-talk key as the user knows it ("Ctrl"), which the Accessibility row
    // names; read each time the page comes on screen. Empty: the hotkey's default.
    std::function<std::string()> holdKeyName;
  };

  // Everything must outlive the page.
  PermissionsPage(PermissionManager& permissions, ModelSetupModel& models, MainThreadTimer& timer, Actions actions,
                  QWidget* parent = nullptr);
  ~PermissionsPage() override;

  static constexpr const char* kRestartFailedTitle = "Restart Failed";
  static constexpr const char* kRestartFailedText = "Please manually quit and reopen the app.";

  bool autoAdvanceScheduled() const { return autoAdvanceScheduled_; }

  MicrophonePermissionRow* microphoneRow() const { return microphoneRow_; }
  AccessibilityPermissionRow* accessibilityRow() const { return accessibilityRow_; }
  ModelProgressRow* speechRow() const { return speechRow_; }
  ModelProgressRow* polishRow() const { return polishRow_; }
  QWidget* restartNotice() const { return restartNotice_; }
  QPushButton* restartButton() const { return restartButton_; }
  QWidget* readyArea() const { return readyArea_; }
  QPushButton* nextButton() const { return nextButton_; }
  QWidget* attentionArea() const { return attentionArea_; }
  QPushButton* troubleButton() const { return troubleButton_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void render();
  // Called for every change the page hears of; schedules the advance on the changes
  // that call for it.
  void watchChanges();
  void scheduleAutoAdvance();
  void restartApp();
  void cancelAutoAdvance();
  bool mayContinue() const;

  PermissionManager& permissions_;
  ModelSetupModel& models_;
  MainThreadTimer& timer_;
  Actions actions_;
  std::shared_ptr<PermissionsPage*> self_;
  std::function<void()> unobserveModels_;
  std::uint64_t permissionObserver_ = 0;

  // Once set it stays set: one page advances by itself at most once.
  bool autoAdvanceScheduled_ = false;
  std::function<void()> cancelAutoAdvance_;
  bool shown_ = false;
  // What the last change saw, for telling what changed; empty before the first render.
  struct Seen {
    bool allGranted = false;
    ModelDownloadPhase whisper;
    ModelDownloadPhase llm;
  };
  std::unique_ptr<Seen> seen_;

  MicrophonePermissionRow* microphoneRow_;
  AccessibilityPermissionRow* accessibilityRow_;
  ModelProgressRow* speechRow_;
  ModelProgressRow* polishRow_;
  QWidget* restartNotice_;
  QPushButton* restartButton_;
  QWidget* readyArea_;
  QPushButton* nextButton_;
  QWidget* attentionArea_;
  QPushButton* troubleButton_;
};

}  // namespace murmurel
