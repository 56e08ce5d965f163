/*
 * Presents a read-only view of AppState's local model state to a setup page and runs the page's
 * model work in the background. The getters forward straight to AppState. Observers are held in a
 * shared map keyed by ids that only increase, and appStateChanged calls each of them. checkModels
 * and performPrimaryAction run one member of Work on the "model-setup" executor and then post the
 * caller's done callback to the main executor.
 */
#include "ui/onboarding/app_state_model_setup.h"

#include <utility>

#include "base/main_executor.h"
#include "dictation/dictation_service.h"
#include "local_model/vocabulary/local_model_dictation_lease.h"
#include "session/app_state.h"

namespace murmurel {

// The lambdas capture the service by reference, so it must outlive any work that is started; they
// fill Work's members in declaration order.
AppStateModelSetup::Work AppStateModelSetup::dictationServiceWork(DictationService& dictation) {
  return Work{
      [&dictation](std::stop_token token) { dictation.initialize(token); },
      [&dictation](std::stop_token token) {
        const LocalModelLifecycleSnapshot snapshot = dictation.modelLifecycle().performPrimaryAction(token);
        // The snapshot from the primary action is applied back to the service, tagged
        // "user_install".
        dictation.applyLifecycleSnapshot(snapshot, "user_install");
      },
  };
}

AppStateModelSetup::AppStateModelSetup(const AppState& appState, MainExecutor& main, TaskPool& pool, Work work)
    : appState_(appState), main_(main), work_(std::move(work)), background_(pool, "model-setup") {}

AppStateModelSetup::~AppStateModelSetup() = default;

void AppStateModelSetup::appStateChanged() {
  // Copied: an observer may add or remove observers.
  const Observers observers = *observers_;
  for (const auto& [id, changed] : observers) changed();
}

LocalModelLifecycleState AppStateModelSetup::lifecycleState() const { return appState_.localModelLifecycleState(); }

std::optional<LocalModelLifecycleActionKind> AppStateModelSetup::primaryAction() const {
  return appState_.localModelPrimaryAction();
}

ModelDownloadPhase AppStateModelSetup::whisperPhase() const { return appState_.whisperPhase(); }

ModelDownloadPhase AppStateModelSetup::speechRecognitionPhase() const { return appState_.speechRecognitionPhase(); }

ModelDownloadPhase AppStateModelSetup::llmPhase() const { return appState_.llmPhase(); }

std::optional<ModelDownloadProgress> AppStateModelSetup::overallProgress() const {
  return appState_.overallModelProgress();
}

std::string AppStateModelSetup::failureExplanation() const { return appState_.localModelFailureExplanation(); }

// Ids are never reused. The returned function holds only a weak pointer, so calling it after this
// object is destroyed does nothing, and calling it twice is harmless.
std::function<void()> AppStateModelSetup::observe(std::function<void()> changed) {
  const std::uint64_t id = nextObserver_++;
  observers_->emplace(id, std::move(changed));
  return [observers = std::weak_ptr<Observers>(observers_), id] {
    if (auto live = observers.lock()) live->erase(id);
  };
}

void AppStateModelSetup::checkModels(std::function<void()> done) { run(work_.checkModels, std::move(done)); }

void AppStateModelSetup::performPrimaryAction(std::function<void()> done) {
  run(work_.performPrimaryAction, std::move(done));
}

void AppStateModelSetup::run(const std::function<void(std::stop_token)>& work, std::function<void()> done) {
  MainExecutor* main = &main_;
  // The work's stop token is the executor's own: nothing on the page's side stops it.
  background_.start([work, main, done = std::move(done)](std::stop_token token) mutable {
    // A missing work function is skipped, but done is still posted, so the caller always hears
    // back.
    if (work) work(token);
    // done runs on the main executor only after the work has returned.
    main->post(std::move(done));
  });
}

}  // namespace murmurel
