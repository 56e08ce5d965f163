/*
 * Drives one RecordingIndicatorPanel from a RecordingIndicatorSession: sessionChanged drops
 * repeated states and routes idle to hide and every other state to show. While recording, two
 * self-rescheduling timers run on the injected MainThreadTimer: one refreshes the elapsed time,
 * and one checks the thresholds that start the tip and warning fades. Each fade is twenty one-shot
 * timers whose cancels are kept until hide. These callbacks capture the manager, so hide, a
 * non-recording show and the destructor cancel them. The panel's cancel button reaches the session
 * through a zero-delay timer guarded by alive_.
 */
#include "ui/indicator/recording_indicator_manager.h"

#include <utility>

#include "ui/indicator/recording_indicator_panel.h"
#include "ui/indicator/recording_indicator_session.h"

namespace murmurel {

RecordingIndicatorPanelManager::RecordingIndicatorPanelManager(RecordingIndicatorSession& session,
                                                               MainThreadTimer& timers, X11WindowHints* hints)
    : session_(session),
      timers_(timers),
      hints_(hints),
      alive_(std::make_shared<RecordingIndicatorPanelManager*>(this)) {}

RecordingIndicatorPanelManager::~RecordingIndicatorPanelManager() {
  *alive_ = nullptr;
  stopTimers();
  cancelAnimations();
}

void RecordingIndicatorPanelManager::sessionChanged() {
  DictationState state = session_.state();
  // lastSeenState_ starts empty, so the first call always acts; after that, an equal state returns
  // here and leaves the timers and flags as they are.
  if (lastSeenState_ == state) return;
  lastSeenState_ = state;
  if (state.kind == DictationState::Kind::idle) {
    hide();
  } else {
    show(state);
  }
}

std::optional<double> RecordingIndicatorPanelManager::elapsedTime() const { return session_.capturedSeconds(); }

void RecordingIndicatorPanelManager::show(const DictationState& state) {
  // The panel is made once and reused. Its cancel handler holds only a weak_ptr to alive_, and the
  // panel itself is destroyed with the manager.
  if (!panel_) {
    panel_ = std::make_unique<RecordingIndicatorPanel>(hints_);
    std::weak_ptr<RecordingIndicatorPanelManager*> alive = alive_;
    panel_->setOnCancel([this, alive] {
      // Off the click: the cancel stops the capture, which the click need not wait for.
      timers_.scheduleAfter(std::chrono::milliseconds(0), [alive] {
        if (auto manager = alive.lock(); manager && *manager) (*manager)->session_.cancelFromIndicator();
      });
    });
  }
  panel_->setCurrentPowerMode(session_.currentPowerMode());
  if (state.kind != DictationState::Kind::recording) {
    // Outside recording the timers stop, and the elapsed time and hands-free flag go back to their
    // defaults.
    stopTimers();
    panel_->setSessionState({});
  } else {
    panel_->setSessionState({session_.isHandsFreeActive(), elapsedTime().value_or(0.0)});
    // Each new recording may warn again; the manager's tip flag is reset only in hide.
    hasShownWarning_ = false;
    panel_->setCurrentWarningOpacity(0);
    startTimers();
  }
  panel_->setCurrentState(state);
  panel_->orderFrontAndFadeIn();
}

void RecordingIndicatorPanelManager::hide() {
  stopTimers();
  // A message of this recording must not fade into the next one.
  cancelAnimations();
  hasShownWarning_ = false;
  hasShownHandsFreeTip_ = false;
  if (!panel_) return;
  panel_->setSessionState({});
  panel_->fadeOutAndOrderOut();
}

void RecordingIndicatorPanelManager::startTimers() {
  stopTimers();
  scheduleDurationCheck();
  scheduleElapsedTick();
}

void RecordingIndicatorPanelManager::stopTimers() {
  // std::exchange empties the member before its cancel runs, so an empty member always means
  // nothing is pending.
  if (durationTimer_) std::exchange(durationTimer_, nullptr)();
  if (elapsedTimer_) std::exchange(elapsedTimer_, nullptr)();
}

void RecordingIndicatorPanelManager::scheduleDurationCheck() {
  // Repeats by scheduling the next check before running this one: with a 500 ms interval, checks
  // fall at 500, 1000, 1500 ms and so on, until stopTimers cancels the latest one.
  durationTimer_ = timers_.scheduleAfter(kDurationCheckInterval, [this] {
    scheduleDurationCheck();
    checkDuration();
  });
}

void RecordingIndicatorPanelManager::scheduleElapsedTick() {
  elapsedTimer_ = timers_.scheduleAfter(kElapsedInterval, [this] {
    scheduleElapsedTick();
    // The tick keeps rescheduling itself but writes to the panel only while the session still
    // records.
    if (panel_ && session_.state().kind == DictationState::Kind::recording) {
      panel_->setSessionState({session_.isHandsFreeActive(), elapsedTime().value_or(0.0)});
    }
  });
}

void RecordingIndicatorPanelManager::checkDuration() {
  const std::optional<double> elapsed = elapsedTime();
  // Without a capture counter, neither the tip nor the warning starts.
  if (!elapsed) return;
  // The tip needs 10 s captured, a hold-to-talk recording, no tip yet in this run (the session's
  // flag) or since the last hide (this manager's flag), and at most 2 hands-free uses: a count of
  // 2 passes, 3 does not.
  if (*elapsed >= kHandsFreeTipThreshold && !session_.isHandsFreeActive() && !session_.hasShownHandsFreeTip() &&
      session_.handsFreeUsageCount() <= kMaxHandsFreeUsesForTip && !hasShownHandsFreeTip_) {
    session_.setHasShownHandsFreeTip(true);
    showHandsFreeTipAnimation();
  }
  // 540 s is nine minutes; hasShownWarning_ makes the warning once per recording.
  if (*elapsed >= kWarningThreshold && !hasShownWarning_) {
    hasShownWarning_ = true;
    showWarningAnimation();
  }
}

void RecordingIndicatorPanelManager::showHandsFreeTipAnimation() {
  if (hasShownHandsFreeTip_) return;
  hasShownHandsFreeTip_ = true;
  // The chord as the settings have it now.
  if (panel_) panel_->setHandsFreeChord(session_.handsFreeChordName());
  animateMessage([](RecordingIndicatorPanel& panel, double opacity) { panel.setCurrentHandsFreeTipOpacity(opacity); });
}

void RecordingIndicatorPanelManager::showWarningAnimation() {
  animateMessage([](RecordingIndicatorPanel& panel, double opacity) { panel.setCurrentWarningOpacity(opacity); });
}

void RecordingIndicatorPanelManager::animateMessage(std::function<void(RecordingIndicatorPanel&, double)> setOpacity) {
  auto step = [this, setOpacity](double opacity) {
    return [this, setOpacity, opacity] {
      if (panel_) setOpacity(*panel_, opacity);
    };
  };
  // Fade-in: step i fires at 30·i ms and sets i/10, so 0.1 at 30 ms up to 1.0 at 300 ms.
  for (int i = 1; i <= 10; ++i) animationSteps_.push_back(timers_.scheduleAfter(kFadeStep * i, step(i / 10.0)));
  // The fade-out starts at 300 + 5000 = 5300 ms; its steps at 5330 to 5600 ms set 0.9 down to 0.0.
  const auto fadeOutStart = kFadeStep * 10 + kMessageHold;
  for (int i = 1; i <= 10; ++i) {
    animationSteps_.push_back(timers_.scheduleAfter(fadeOutStart + kFadeStep * i, step(1.0 - i / 10.0)));
  }
}

void RecordingIndicatorPanelManager::cancelAnimations() {
  // Calls every stored cancel, including those of steps that have already run; the list is emptied
  // only here.
  for (auto& cancel : animationSteps_) {
    if (cancel) cancel();
  }
  animationSteps_.clear();
}

}  // namespace murmurel
