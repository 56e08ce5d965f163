#pragma once

#include <functional>
#include <map>
#include <memory>
#include <stop_token>

#include "base/background_executor.h"
#include "ui/onboarding/model_setup_model.h"

namespace murmurel {

class AppState;
class DictationService;
class MainExecutor;

// The setup pages' view of the local models in the application: the state the
// lifecycle's presentation writes into the AppState, and the two pieces of work, run on
// a thread of their own (they wait on the lifecycle) with their ends posted to the main
// thread. A piece of work goes on when the page that asked for it goes.
class AppStateModelSetup final : public ModelSetupModel {
 public:
  struct Work {
    std::function<void(std::stop_token)> checkModels;
    std::function<void(std::stop_token)> performPrimaryAction;
  };

  // The application's work: the dictation service's start-up validation, and its
  // lifecycle's primary action with the snapshot handed back to the service as
  // "user_install". The service must outlive the work.
  static Work dictationServiceWork(DictationService& dictation);

  // `appState` and `main` must outlive it.
  AppStateModelSetup(const AppState& appState, MainExecutor& main, TaskPool& pool, Work work);
  ~AppStateModelSetup() override;

  // Tells the observers; the application calls it whenever the AppState changed.
  void appStateChanged();

  LocalModelLifecycleState lifecycleState() const override;
  std::optional<LocalModelLifecycleActionKind> primaryAction() const override;
  ModelDownloadPhase whisperPhase() const override;
  ModelDownloadPhase speechRecognitionPhase() const override;
  ModelDownloadPhase llmPhase() const override;
  std::optional<ModelDownloadProgress> overallProgress() const override;
  std::string failureExplanation() const override;
  std::function<void()> observe(std::function<void()> changed) override;
  void checkModels(std::function<void()> done) override;
  void performPrimaryAction(std::function<void()> done) override;

 private:
  void run(const std::function<void(std::stop_token)>& work, std::function<void()> done);

  const AppState& appState_;
  MainExecutor& main_;
  Work work_;
  using Observers = std::map<std::uint64_t, std::function<void()>>;
  std::shared_ptr<Observers> observers_ = std::make_shared<Observers>();
  std::uint64_t nextObserver_ = 1;
  BackgroundExecutor background_;
};

}  // namespace murmurel
