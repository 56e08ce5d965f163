#pragma once

// What the windows show of the local models, and the application state that holds it.
// The lifecycle's presentation writes it; the session's application state keeps it.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"

namespace murmurel {

// Bytes of one model transfer, or of all of them, with the smoothed rate when one is
// known. Rates compare numerically, so a NaN rate equals nothing.
struct ModelDownloadProgress {
  std::int64_t receivedBytes = 0;
  std::int64_t totalBytes = 0;
  std::optional<double> bytesPerSecond;

  bool operator==(const ModelDownloadProgress&) const = default;
};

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
};

// The observable fields the lifecycle's presentation writes, on the main thread only.
// Each setter tells observers of a change.
class LocalModelPresentationTarget {
 public:
  virtual ~LocalModelPresentationTarget() = default;

  virtual void setLocalModelLifecycleState(LocalModelLifecycleState state) = 0;
  virtual void setLocalModelPrimaryAction(std::optional<LocalModelLifecycleActionKind> action) = 0;
  virtual void setLocalModelStatusMessage(std::string message) = 0;
  // Why the models need the user, in the user's words, with what the user can do about
  // it; empty when there is nothing to explain beyond the status message.
  virtual void setLocalModelFailureExplanation(std::string explanation) = 0;
  virtual void setServiceReady(bool ready) = 0;
  virtual const ModelDownloadPhase& whisperPhase() const = 0;
  virtual void setWhisperPhase(ModelDownloadPhase phase) = 0;
  virtual const ModelDownloadPhase& vadPhase() const = 0;
  virtual void setVadPhase(ModelDownloadPhase phase) = 0;
  virtual const ModelDownloadPhase& llmPhase() const = 0;
  virtual void setLlmPhase(ModelDownloadPhase phase) = 0;
  virtual void setOverallModelProgress(std::optional<ModelDownloadProgress> progress) = 0;
};

}  // namespace murmurel
