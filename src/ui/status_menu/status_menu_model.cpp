/*
 * Turns the session's state into what the status menu draws: the title and hint, the indicator's
 * shape and colour, whether to offer model repair, download progress as a fraction and a
 * percentage, and a one-line label for a recent entry. Each function depends only on its
 * arguments.
 */
#include "ui/status_menu/status_menu_model.h"

#include <algorithm>
#include <cmath>

#include "base/grapheme_clusters.h"

namespace murmurel {

// Until the models are ready, the lifecycle's status message is the title; after that, error and
// not-ready states show their own message.
std::string statusTitle(const StatusMenuState& s) {
  if (s.lifecycle != LocalModelLifecycleState::ready) return s.statusMessage;
  switch (s.state.kind) {
    case DictationState::Kind::error:
    case DictationState::Kind::notReady:
      return s.state.message;
    case DictationState::Kind::idle:
      return "Ready to go";
    case DictationState::Kind::recording:
      return "Recording...";
    case DictationState::Kind::processing:
      return "Processing...";
  }
  return {};
}

// Only the idle state with ready models and a named hold key has a hint, e.g. a key named F5 gives
// "Hold F5 to record, release to transcribe".
std::string statusHint(const StatusMenuState& s) {
  if (s.lifecycle != LocalModelLifecycleState::ready || s.state.kind != DictationState::Kind::idle ||
      s.holdKeyName.empty()) {
    return {};
  }
  return "Hold " + s.holdKeyName + " to record, release to transcribe";
}

// The width and height are the symbol's frame; makeStatusIndicator ignores them for the idle dot.
StatusIndicatorStyle statusIndicatorStyle(const DictationState& state) {
  using Drawing = StatusIndicatorStyle::Drawing;
  using Tone = StatusIndicatorStyle::Tone;
  switch (state.kind) {
    case DictationState::Kind::idle:
      return {Drawing::glowingDot, {}, 12, 12, Tone::ready};
    case DictationState::Kind::recording:
      return {Drawing::symbol, "waveform", 24, 20, Tone::recording};
    case DictationState::Kind::processing:
    case DictationState::Kind::notReady:
      return {Drawing::symbol, "circle.dotted", 18, 18, Tone::processing};
    case DictationState::Kind::error:
      return {Drawing::symbol, "exclamationmark.triangle", 18, 18, Tone::error};
  }
  return {};
}

bool offersModelRepair(LocalModelLifecycleState lifecycle) {
  switch (lifecycle) {
    case LocalModelLifecycleState::needsInstall:
    case LocalModelLifecycleState::needsRepair:
    case LocalModelLifecycleState::degraded:
    case LocalModelLifecycleState::needsRelaunch:
    case LocalModelLifecycleState::blocked:
      return true;
    default:
      return false;
  }
}

// A total below 1 byte gives 0 instead of dividing by zero; the clamp caps a received count past
// the total at 1, e.g. 300 of 1200 bytes gives 0.25.
double downloadFraction(const ModelDownloadProgress& progress) {
  if (progress.totalBytes < 1) return 0;
  const double quotient = static_cast<double>(progress.receivedBytes) / static_cast<double>(progress.totalBytes);
  return std::clamp(quotient, 0.0, 1.0);
}

// Truncates rather than rounds: 0.999 shows 99%, so 100% appears only for a full download.
std::string downloadPercentText(double fraction) {
  return std::to_string(static_cast<int>(std::clamp(fraction, 0.0, 1.0) * 100)) + "%";
}

// Counts grapheme clusters, so a character made of several code points is never split; keeps at
// most kRecentEntryLabelLength clusters and appends "..." only when some were dropped.
std::string recentEntryLabel(std::string_view text) {
  const std::vector<std::string_view> characters = graphemeClusters(text);
  std::string label;
  const std::size_t kept = std::min(characters.size(), kRecentEntryLabelLength);
  for (std::size_t n = 0; n < kept; ++n) {
    const std::string_view character = characters[n];
    // One line per entry: C0 controls, DEL and the two Unicode line separators.
    const auto first = static_cast<unsigned char>(character.front());
    // CRLF is a single cluster, so it becomes one space; NEL is replaced as well.
    const bool control = (character.size() == 1 && (first < 0x20 || first == 0x7F)) || character == "\r\n" ||
                         character == "\u2028" || character == "\u2029" || character == "\u0085";
    label += control ? std::string_view(" ") : character;
  }
  if (characters.size() > kRecentEntryLabelLength) label += "...";
  return label;
}

}  // namespace murmurel
