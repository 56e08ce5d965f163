#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dictation_values/polish_choices.h"
#include "session/dictation_state.h"

namespace murmurel {

class AppState;
class AudioCapture;
class UserDefaults;

// What the recording indicator reads of the dictation session and asks of it; main
// thread only.
class RecordingIndicatorSession {
 public:
  virtual ~RecordingIndicatorSession() = default;
  virtual DictationState state() const = 0;
  virtual bool isHandsFreeActive() const = 0;
  virtual PowerMode currentPowerMode() const = 0;
  // Once per run of the application: whether the hands-free tip was shown already.
  virtual bool hasShownHandsFreeTip() const = 0;
  virtual void setHasShownHandsFreeTip(bool shown) = 0;
  virtual std::int64_t handsFreeUsageCount() const = 0;
  // The hands-free chord as the user knows it ("Ctrl+Alt+Space"), which the tip names.
  virtual std::string handsFreeChordName() const = 0;
  // Seconds of audio captured in the running recording; none before the capture has
  // its buffers.
  virtual std::optional<double> capturedSeconds() const = 0;
  // Cancels the running recording, from the indicator's button.
  virtual void cancelFromIndicator() = 0;
};

// The application's session, its microphone and the hotkey settings.
class AppStateRecordingIndicatorSession final : public RecordingIndicatorSession {
 public:
  AppStateRecordingIndicatorSession(AppState& appState, AudioCapture& capture, const UserDefaults& defaults)
      : appState_(appState), capture_(capture), defaults_(defaults) {}

  DictationState state() const override;
  bool isHandsFreeActive() const override;
  PowerMode currentPowerMode() const override;
  bool hasShownHandsFreeTip() const override;
  void setHasShownHandsFreeTip(bool shown) override;
  std::int64_t handsFreeUsageCount() const override;
  std::string handsFreeChordName() const override;
  std::optional<double> capturedSeconds() const override;
  void cancelFromIndicator() override;

 private:
  AppState& appState_;
  AudioCapture& capture_;
  const UserDefaults& defaults_;
};

}  // namespace murmurel
