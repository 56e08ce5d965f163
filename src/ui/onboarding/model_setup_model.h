#pragma once

// What the setup pages show of the local models and the two things they ask of them.
// The application's implementation reads the state the lifecycle publishes and hands the
// work to the dictation service and the lifecycle system; tests use a fake.

#include <functional>
#include <optional>
#include <string>

#include "local_model/vocabulary/local_model_lifecycle_snapshot.h"
#include "local_model/vocabulary/local_model_presentation_target.h"

namespace murmurel {

class ModelSetupModel {
 public:
  virtual ~ModelSetupModel() = default;

  // The published state, read on the main thread.
  virtual LocalModelLifecycleState lifecycleState() const = 0;
  virtual std::optional<LocalModelLifecycleActionKind> primaryAction() const = 0;
  virtual ModelDownloadPhase whisperPhase() const = 0;
  // The speech model's and the voice-activity model's phases as one.
  virtual ModelDownloadPhase speechRecognitionPhase() const = 0;
  virtual ModelDownloadPhase llmPhase() const = 0;
  virtual std::optional<ModelDownloadProgress> overallProgress() const = 0;
  // Why the models need the user and what to do, in the user's words; empty when the
  // state's own text says enough.
  virtual std::string failureExplanation() const = 0;
  // Ready, or ready without polish: setup may go on past the models.
  bool allowsSetupContinuation() const;

  // `changed` runs on the main thread after any of the above may have changed. The
  // returned function removes it; call it before what `changed` touches goes away.
  virtual std::function<void()> observe(std::function<void()> changed) = 0;

  // The start-up validation again, which publishes a fresh state. `done` runs on the
  // main thread once it finished, also when whoever asked is gone (it must check).
  virtual void checkModels(std::function<void()> done) = 0;
  // Performs the lifecycle's current primary action with write access and publishes
  // its result ("user_install"). It goes on when the page that asked closes. `done` as
  // above.
  virtual void performPrimaryAction(std::function<void()> done) = 0;
};

}  // namespace murmurel
