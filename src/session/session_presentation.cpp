/*
 * Turns model download state and dictation state into display text and icon names. Byte counts are
 * written in decimal units, and a progress record becomes a transfer string and an optional
 * time-left string. Several artifact phases combine into one, with progress weighted by the sizes
 * pinned in the catalog; speechRecognitionPhase uses this for the speech and voice-activity
 * models, and the formatters can then read the combined progress.
 */
#include "session/session_presentation.h"

#include <cmath>
#include <cstdio>

namespace murmurel {

namespace {

// Gives 0 when the catalog has no artifact of this kind, so callers fall back to the reported
// size.
std::int64_t pinnedBytes(const LocalModelPinnedCatalog& catalog, LocalModelArtifactKind kind) {
  const auto artifact = catalog.artifact(kind);
  return artifact ? artifact->byteCount : 0;
}

// A rate counts only when present, finite and positive, which keeps the division in
// formattedTimeRemaining meaningful.
bool usableRate(const std::optional<double>& rate) { return rate && std::isfinite(*rate) && *rate > 0; }

// Halves away from zero, as std::round does.
std::int64_t roundedHalfAway(double value) { return static_cast<std::int64_t>(std::round(value)); }

}  // namespace

// Below 1000 the exact count is shown, with "byte" only for 1. Otherwise it divides by 1000 per
// unit while the value would round to 1000, stopping at EB. Example: 999,600 becomes 999.6 KB,
// which is at least 999.5, so it becomes 0.9996 MB, rounds to 1.0 and prints "1 MB".
std::string formatByteCount(std::int64_t bytes) {
  const double magnitude = std::abs(static_cast<double>(bytes));
  if (magnitude < 1000) return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB", "PB", "EB"};
  double value = static_cast<double>(bytes) / 1000.0;
  std::size_t unit = 0;
  while (std::abs(value) >= 999.5 && unit + 1 < std::size(kUnits)) {
    value /= 1000.0;
    ++unit;
  }
  // KB shows whole numbers, MB one decimal, and larger units two.
  const int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
  const double scale = std::pow(10.0, decimals);
  value = std::round(value * scale) / scale;  // halves away from zero, not to even
  char text[64];
  std::snprintf(text, sizeof text, "%.*f", decimals, value);
  std::string number = text;
  // Zeros are stripped only after a decimal point, so "100 KB" keeps its digits.
  if (number.find('.') != std::string::npos) {
    while (number.back() == '0') number.pop_back();
    if (number.back() == '.') number.pop_back();
  }
  return number + " " + kUnits[unit];
}

std::string formattedTransfer(const ModelDownloadProgress& progress) {
  std::string text = formatByteCount(progress.receivedBytes) + " of " + formatByteCount(progress.totalBytes);
  if (usableRate(progress.bytesPerSecond)) {
    const double whole = std::trunc(*progress.bytesPerSecond);
    // The whole-byte rate is clamped to INT64_MAX near the top of the range, because casting a
    // larger double to int64 is undefined.
    const auto rate = whole >= 9.2e18 ? INT64_MAX : static_cast<std::int64_t>(whole);
    text += " — " + formatByteCount(rate) + "/s";
  }
  return text;
}

std::optional<std::string> formattedTimeRemaining(const ModelDownloadProgress& progress) {
  if (!usableRate(progress.bytesPerSecond)) return std::nullopt;
  const std::int64_t remaining = progress.totalBytes - progress.receivedBytes;
  // A finished or overshot download gives no estimate.
  if (remaining <= 0) return std::nullopt;
  const double seconds = static_cast<double>(remaining) / *progress.bytesPerSecond;
  if (seconds < 10) return "a few seconds left";
  // Example: 47 s gives 47/5 = 9.4, which rounds to 9, so "about 45 seconds left"; 150 s gives
  // 2.5, which rounds to "about 3 minutes left".
  if (seconds < 90) return "about " + std::to_string(roundedHalfAway(seconds / 5) * 5) + " seconds left";
  return "about " + std::to_string(roundedHalfAway(seconds / 60)) + " minutes left";
}

// Precedence: the first failed phase wins, then any downloading phase yields summed progress, then
// all complete, then any loading, else not started. An empty list counts as complete.
ModelDownloadPhase combineModelDownloadPhases(
    const std::vector<std::pair<ModelDownloadPhase, LocalModelArtifactKind>>& phases,
    const LocalModelPinnedCatalog& catalog) {
  for (const auto& [phase, kind] : phases) {
    if (phase.kind == ModelDownloadPhase::Kind::failed) return phase;
  }
  bool anyDownloading = false;
  for (const auto& [phase, kind] : phases) anyDownloading = anyDownloading || phase.kind == ModelDownloadPhase::Kind::downloading;
  if (anyDownloading) {
    ModelDownloadProgress sum;
    double rates = 0;
    bool anyRate = false;
    for (const auto& [phase, kind] : phases) {
      const std::int64_t pinned = pinnedBytes(catalog, kind);
      switch (phase.kind) {
        case ModelDownloadPhase::Kind::downloading:
          sum.receivedBytes += phase.progress.receivedBytes;
          // The pinned size is preferred over the reported total so the sum stays stable. Example:
          // speech at 100 of a pinned 500 plus a complete VAD pinned at 50 gives 150 of 550.
          sum.totalBytes += pinned > 0 ? pinned : phase.progress.totalBytes;
          if (phase.progress.bytesPerSecond) {
            rates += *phase.progress.bytesPerSecond;
            anyRate = true;
          }
          break;
        case ModelDownloadPhase::Kind::complete:
          sum.receivedBytes += pinned;
          sum.totalBytes += pinned;
          break;
        case ModelDownloadPhase::Kind::notStarted:
        // Phases not yet fetched add only to the total, so the bar never shows them as received.
        case ModelDownloadPhase::Kind::loading: sum.totalBytes += pinned; break;
        case ModelDownloadPhase::Kind::failed: break;
      }
    }
    // Only phases that report a rate contribute; with none, the sum has no rate and no time
    // estimate.
    if (anyRate) sum.bytesPerSecond = rates;
    return ModelDownloadPhase::downloading(sum);
  }
  bool allComplete = true;
  bool anyLoading = false;
  for (const auto& [phase, kind] : phases) {
    allComplete = allComplete && phase.kind == ModelDownloadPhase::Kind::complete;
    anyLoading = anyLoading || phase.kind == ModelDownloadPhase::Kind::loading;
  }
  if (allComplete) return ModelDownloadPhase::complete();
  if (anyLoading) return ModelDownloadPhase::loading();
  return ModelDownloadPhase::notStarted();
}

bool localModelsAllowSetupContinuation(LocalModelLifecycleState state) {
  return state == LocalModelLifecycleState::ready || state == LocalModelLifecycleState::degraded;
}

ModelDownloadPhase speechRecognitionPhase(const ModelDownloadPhase& whisperPhase, const ModelDownloadPhase& vadPhase,
                                          const LocalModelPinnedCatalog& catalog) {
  return combineModelDownloadPhases({{whisperPhase, LocalModelArtifactKind::speechRecognition},
                                        {vadPhase, LocalModelArtifactKind::voiceActivityDetection}},
                                       catalog);
}

std::string_view trayIconName(bool isServiceReady, const DictationState& state) {
  // A service that is not ready shows loading whatever the dictation state is.
  if (!isServiceReady) return "content-loading-symbolic";
  switch (state.kind) {
    case DictationState::Kind::error: return "dialog-warning-symbolic";
    case DictationState::Kind::notReady: return "content-loading-symbolic";
    case DictationState::Kind::idle:
    case DictationState::Kind::recording: return "audio-input-microphone-symbolic";
    case DictationState::Kind::processing: return "emblem-synchronizing-symbolic";
  }
  // This is reached only when the state holds a value outside the listed kinds.
  return "audio-input-microphone-symbolic";
}

}  // namespace murmurel
