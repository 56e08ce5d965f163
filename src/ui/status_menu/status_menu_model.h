#pragma once

// What the tray window shows, as plain values: read from the session on every render,
// and the rules that turn them into titles, labels and numbers.

#include <cstddef>
#include <string>
#include <string_view>

#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"
#include "local_model/vocabulary/local_model_presentation_target.h"
#include "session/dictation_state.h"

namespace murmurel {

struct StatusMenuState {
  bool hasMicrophonePermission = false;
  bool hasAccessibilityPermission = false;
  DictationState state;
  LocalModelLifecycleState lifecycle = LocalModelLifecycleState::checking;
  std::string statusMessage;  // the lifecycle's sentence
  ModelDownloadPhase speechRecognitionPhase;
  ModelDownloadPhase llmPhase;
  std::string lastTranscription;
  bool lastLLMBypassed = false;
  // The hold-to-talk key as the user knows it ("Ctrl"); empty: none to name.
  std::string holdKeyName;
  bool operator==(const StatusMenuState&) const = default;
};

// The permission gate: the normal menu only with both permissions.
inline bool statusMenuGateOpen(const StatusMenuState& s) {
  return s.hasMicrophonePermission && s.hasAccessibilityPermission;
}

// The lifecycle's sentence while the models are not ready, else the dictation's.
std::string statusTitle(const StatusMenuState& s);

// The line under "Ready to go" that tells how to dictate with the key the settings
// have; empty in every other state. The setup window that teaches the key is never
// shown when nothing is missing at launch, so this line is where the key is named.
std::string statusHint(const StatusMenuState& s);

// The coloured mark beside the title in the ready form.
struct StatusIndicatorStyle {
  enum class Drawing { glowingDot, symbol };
  enum class Tone { ready, recording, processing, error };
  Drawing drawing = Drawing::glowingDot;
  std::string_view symbol;  // for Drawing::symbol
  int width = 12;
  int height = 12;
  Tone tone = Tone::ready;
  bool operator==(const StatusIndicatorStyle&) const = default;
};
StatusIndicatorStyle statusIndicatorStyle(const DictationState& state);

// "Open Model Repair..." is offered in these states, not while checking or repairing.
bool offersModelRepair(LocalModelLifecycleState lifecycle);

// received / total clamped to 0..1; 0 for an unknown total.
double downloadFraction(const ModelDownloadProgress& progress);
// The fraction as whole percent: "33%".
std::string downloadPercentText(double fraction);

// A recent entry's label: the text up to 50 user-perceived characters, else its first
// 50 and "...". Line breaks and other control characters show as spaces, so that one
// entry is one line.
std::string recentEntryLabel(std::string_view text);
inline constexpr std::size_t kRecentEntryLabelLength = 50;
inline constexpr std::size_t kRecentEntryCount = 5;

}  // namespace murmurel
