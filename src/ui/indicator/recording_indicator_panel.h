#pragma once

// The floating window that carries the recording capsule. It never takes the focus: it
// is a tool window that does not accept focus and is shown without activation, so the
// user keeps typing in the frontmost application; yet a click on its cancel button
// works on the first click. It stays on every desktop and above other windows, and
// lets every click through to the window below while it does not record.

#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "dictation_values/polish_choices.h"
#include "session/dictation_state.h"
#include "ui/indicator/recording_indicator_view.h"

class QPropertyAnimation;
class QScreen;

namespace murmurel {

class X11WindowHints;

struct RecordingIndicatorSessionState {
  bool isHandsFree = false;
  double elapsedTime = 0;  // seconds of captured audio
  bool operator==(const RecordingIndicatorSessionState&) const = default;
};

class RecordingIndicatorPanel final : public QWidget {
 public:
  static constexpr char kWarningMessage[] = "You've been talking for 9 minutes. Limit's 10. I admire the stamina.";
  // The tip that teaches the hands-free chord ("Ctrl+Alt+Space").
  static std::string handsFreeTipMessage(std::string_view chord);
  // Between the capsule's bottom and the bottom of the screen's free area.
  static constexpr int kBottomMargin = 40;
  static constexpr int kFadeMilliseconds = 150;

  // `hints` (may be null: no X server) keeps the window on every desktop and tells
  // whether translucency is composited; it must outlive the panel.
  explicit RecordingIndicatorPanel(X11WindowHints* hints);
  ~RecordingIndicatorPanel() override;

  // The display values; each change rebuilds the content at once.
  const DictationState& currentState() const { return currentState_; }
  void setCurrentState(DictationState state);
  double currentWarningOpacity() const { return currentWarningOpacity_; }
  void setCurrentWarningOpacity(double opacity);
  PowerMode currentPowerMode() const { return currentPowerMode_; }
  void setCurrentPowerMode(PowerMode mode);
  double currentHandsFreeTipOpacity() const { return currentHandsFreeTipOpacity_; }
  void setCurrentHandsFreeTipOpacity(double opacity);
  // The chord the tip names; set before the tip fades in.
  const std::string& handsFreeChord() const { return handsFreeChord_; }
  void setHandsFreeChord(std::string chord);
  const RecordingIndicatorSessionState& sessionState() const { return sessionState_; }
  void setSessionState(RecordingIndicatorSessionState state);
  void setOnCancel(std::function<void()> onCancel) { onCancel_ = std::move(onCancel); }

  // Rebuilds the content, takes its size and centres the capsule again on the screen
  // under the pointer.
  void updateView();

  // Fades in from transparent and comes to the front without activation.
  void orderFrontAndFadeIn();
  // Lets clicks through, fades out and then leaves the screen, unless it is shown
  // again meanwhile.
  void fadeOutAndOrderOut();

  // Whether clicks pass through to the window below.
  bool ignoresMouseEvents() const { return ignoresMouseEvents_; }
  RecordingIndicatorView& view() { return *view_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void setIgnoresMouseEvents(bool ignore);
  // Whether the hints are on (or there is no X server to give them to).
  bool applyWindowHints(bool mapped);
  void placeOnScreen();
  void applyShape();

  X11WindowHints* hints_;
  RecordingIndicatorView* view_;
  QPropertyAnimation* fade_;
  bool ignoresMouseEvents_ = false;
  bool orderingOut_ = false;
  bool hintsAwaitMap_ = false;  // shown, the requests not yet sent
  DictationState currentState_;
  double currentWarningOpacity_ = 0;
  PowerMode currentPowerMode_ = PowerMode::defaultMode;
  double currentHandsFreeTipOpacity_ = 0;
  std::string handsFreeChord_;
  RecordingIndicatorSessionState sessionState_;
  std::function<void()> onCancel_;
};

}  // namespace murmurel
