/*
 * Adapts the application's dictation session to the indicator's interface. Most queries and the
 * tip flag pass straight to AppState, the chord name comes from the user defaults, and captured
 * time is derived from the audio capture's sample count and rate.
 */
#include "ui/indicator/recording_indicator_session.h"

#include "session/app_state.h"
#include "session/audio_capture.h"
#include "session/hotkey_display_names.h"

namespace murmurel {

DictationState AppStateRecordingIndicatorSession::state() const { return appState_.state(); }
bool AppStateRecordingIndicatorSession::isHandsFreeActive() const { return appState_.isHandsFreeActive(); }
PowerMode AppStateRecordingIndicatorSession::currentPowerMode() const { return appState_.currentPowerMode(); }
bool AppStateRecordingIndicatorSession::hasShownHandsFreeTip() const { return appState_.hasShownHandsFreeTip(); }
void AppStateRecordingIndicatorSession::setHasShownHandsFreeTip(bool shown) { appState_.setHasShownHandsFreeTip(shown); }
std::int64_t AppStateRecordingIndicatorSession::handsFreeUsageCount() const { return appState_.handsFreeUsageCount(); }
std::string AppStateRecordingIndicatorSession::handsFreeChordName() const {
  return handsFreeChordDisplayName(defaults_);
}

std::optional<double> AppStateRecordingIndicatorSession::capturedSeconds() const {
  if (!capture_.isPrepared()) return std::nullopt;
  const double rate = capture_.deviceSampleRate();
  // A zero, negative or NaN rate fails this test and gives 0 instead of a division. Otherwise, for
  // example, 96000 samples at 48000 Hz give 2.0 seconds.
  if (!(rate > 0)) return 0.0;
  return static_cast<double>(capture_.recordedSampleCount()) / rate;
}

void AppStateRecordingIndicatorSession::cancelFromIndicator() {
  appState_.cancelDictation(AppState::CancelTrigger::indicator);
}

}  // namespace murmurel
