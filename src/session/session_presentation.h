#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"
#include "local_model/vocabulary/local_model_pinned_catalog.h"
#include "local_model/vocabulary/local_model_presentation_target.h"
#include "session/dictation_state.h"

namespace murmurel {

// "12 MB of 140 MB", followed by " — 2 MB/s" when a positive rate is known.
std::string formattedTransfer(const ModelDownloadProgress& progress);
// "a few seconds left", "about 15 seconds left", "about 3 minutes left"; none without
// a positive rate or with nothing left to fetch.
std::optional<std::string> formattedTimeRemaining(const ModelDownloadProgress& progress);

// A byte count as files are counted (powers of 1000): "0 bytes", "1 byte", "999 bytes",
// "2 KB", "1.5 MB", "1.23 GB". Kilobytes are whole, megabytes keep one decimal, larger
// units two; trailing zeros are dropped.
std::string formatByteCount(std::int64_t bytes);

// One phase for several models; sizes come from `catalog` (a kind it lacks counts 0).
ModelDownloadPhase combineModelDownloadPhases(
    const std::vector<std::pair<ModelDownloadPhase, LocalModelArtifactKind>>& phases,
    const LocalModelPinnedCatalog& catalog);

// Whether the setup window may move on past the model page.
bool localModelsAllowSetupContinuation(LocalModelLifecycleState state);

// The phase of speech recognition: the speech model's and the voice-activity model's.
ModelDownloadPhase speechRecognitionPhase(const ModelDownloadPhase& whisperPhase, const ModelDownloadPhase& vadPhase,
                                          const LocalModelPinnedCatalog& catalog);

// The tray icon for the session: a freedesktop icon-theme name.
std::string_view trayIconName(bool isServiceReady, const DictationState& state);

}  // namespace murmurel
