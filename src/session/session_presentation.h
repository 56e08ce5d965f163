#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"
#include "session/dictation_state.h"

namespace murmurel {

// Bytes of one model transfer, with the rate when one is known.
struct ModelDownloadProgress {
  std::int64_t receivedBytes = 0;
  std::int64_t totalBytes = 0;
  std::optional<double> bytesPerSecond;

  bool operator==(const ModelDownloadProgress&) const = default;

  // "12 MB of 140 MB", followed by " — 2 MB/s" when a positive rate is known.
  std::string formattedTransfer() const;
  // "a few seconds left", "about 15 seconds left", "about 3 minutes left"; none without
  // a positive rate or with nothing left to fetch.
  std::optional<std::string> formattedTimeRemaining() const;
};

// A byte count as files are counted (powers of 1000): "0 bytes", "1 byte", "999 bytes",
// "2 KB", "1.5 MB", "1.23 GB". Kilobytes are whole, megabytes keep one decimal, larger
// units two; trailing zeros are dropped.
std::string formatByteCount(std::int64_t bytes);

// The progress of one model as the windows show it.
struct ModelDownloadPhase {
  enum class Kind { downloading, failed, notStarted, loading, complete };

  Kind kind = Kind::notStarted;
  ModelDownloadProgress progress;  // downloading only
  std::string error;               // failed only

  static ModelDownloadPhase downloading(ModelDownloadProgress progress) { return {Kind::downloading, progress, {}}; }
  static ModelDownloadPhase failed(std::string error) { return {Kind::failed, {}, std::move(error)}; }
  static ModelDownloadPhase notStarted() { return {}; }
  static ModelDownloadPhase loading() { return {Kind::loading, {}, {}}; }
  static ModelDownloadPhase complete() { return {Kind::complete, {}, {}}; }

  bool operator==(const ModelDownloadPhase&) const = default;

  // One phase for several models; sizes come from `catalog` (a kind it lacks counts 0).
  static ModelDownloadPhase combining(const std::vector<std::pair<ModelDownloadPhase, LocalModelArtifactKind>>& phases,
                                      const LocalModelPinnedCatalog& catalog);
};

// Whether the setup window may move on past the model page.
bool localModelsAllowSetupContinuation(LocalModelLifecycleState state);

// The phase of speech recognition: the speech model's and the voice-activity model's.
ModelDownloadPhase speechRecognitionPhase(const ModelDownloadPhase& whisperPhase, const ModelDownloadPhase& vadPhase,
                                          const LocalModelPinnedCatalog& catalog);

// The tray icon for the session: a freedesktop icon-theme name.
std::string_view trayIconName(bool isServiceReady, const DictationState& state);

}  // namespace murmurel
