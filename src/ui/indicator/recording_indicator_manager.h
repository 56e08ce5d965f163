#pragma once

// Shows and hides the recording capsule as the dictation's state changes, and keeps it
// current during a recording: the elapsed time of captured audio once a second, a tip
// about hands-free mode after 10 seconds (once per run, for users who rarely use it)
// and a warning after nine minutes (once per recording). Main thread only.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "session/dictation_state.h"
#include "application/app_delegate.h"
#include "ui/onboarding/main_thread_timer.h"

namespace murmurel {

class RecordingIndicatorPanel;
class RecordingIndicatorSession;
class X11WindowHints;

class RecordingIndicatorPanelManager final : public RecordingIndicatorPresenting {
 public:
  static constexpr double kHandsFreeTipThreshold = 10;  // seconds of captured audio
  static constexpr double kWarningThreshold = 540;      // nine minutes
  static constexpr std::int64_t kMaxHandsFreeUsesForTip = 2;
  static constexpr std::chrono::milliseconds kDurationCheckInterval{500};
  static constexpr std::chrono::milliseconds kElapsedInterval{1000};
  static constexpr std::chrono::milliseconds kFadeStep{30};  // ten steps each way
  static constexpr std::chrono::milliseconds kMessageHold{5000};

  // Everything must outlive the manager; `hints` may be null (no X server).
  RecordingIndicatorPanelManager(RecordingIndicatorSession& session, MainThreadTimer& timers, X11WindowHints* hints);
  ~RecordingIndicatorPanelManager() override;
  RecordingIndicatorPanelManager(const RecordingIndicatorPanelManager&) = delete;
  RecordingIndicatorPanelManager& operator=(const RecordingIndicatorPanelManager&) = delete;

  // The session's state changed (or anything else did): idle hides the capsule, every
  // other state shows it. Acts only when the state differs from the last one seen.
  void sessionChanged();

  // For recording, processing, error and notReady.
  void show(const DictationState& state) override;
  // For idle.
  void hide() override;

  // The one panel, made by the first show().
  RecordingIndicatorPanel* panel() { return panel_.get(); }
  bool hasShownWarning() const { return hasShownWarning_; }
  bool hasShownHandsFreeTip() const { return hasShownHandsFreeTip_; }

 private:
  void startTimers();
  void stopTimers();
  void scheduleDurationCheck();
  void scheduleElapsedTick();
  void checkDuration();
  std::optional<double> elapsedTime() const;
  void showHandsFreeTipAnimation();
  void showWarningAnimation();
  // Ten steps of 30 ms to full opacity, 5 s held, ten steps back to none.
  void animateMessage(std::function<void(RecordingIndicatorPanel&, double)> setOpacity);
  void cancelAnimations();

  RecordingIndicatorSession& session_;
  MainThreadTimer& timers_;
  X11WindowHints* hints_;
  std::unique_ptr<RecordingIndicatorPanel> panel_;
  std::function<void()> durationTimer_;
  std::function<void()> elapsedTimer_;
  std::vector<std::function<void()>> animationSteps_;
  bool hasShownWarning_ = false;
  bool hasShownHandsFreeTip_ = false;
  std::optional<DictationState> lastSeenState_;
  // Cleared when the manager goes, so that a cancel still on its way does nothing.
  std::shared_ptr<RecordingIndicatorPanelManager*> alive_;
};

}  // namespace murmurel
