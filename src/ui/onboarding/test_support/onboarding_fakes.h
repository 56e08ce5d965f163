#pragma once

// Stand-ins for what the setup window's pages are built with: the permission probes,
// the local models' published state and actions, and a timer the test fires by hand.

#include <QAccessible>
#include <QAbstractButton>
#include <QApplication>
#include <QWidget>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/main_executor.h"
#include "base/timer_queue.h"
#include "base/user_defaults.h"
#include "diagnostics/test_support/test_log.h"
#include "local_model/lifecycle/local_model_lifecycle_presentation.h"
#include "session/permission_manager.h"
#include "testing/temp_home.h"
#include "ui/onboarding/main_thread_timer.h"
#include "ui/onboarding/model_setup_model.h"
#include "ui/onboarding/onboarding_window_controller.h"

namespace murmurel::testing {

class FakePermissionChecker final : public PermissionCheckerProtocol {
 public:
  MicrophoneAuthorization microphone{MicrophoneAuthorizationStatus::other, "not asked"};
  AccessibilityTrust trust{false, "accessibility is turned off"};
  bool tapWorks = true;
  int promptCount = 0;

  MicrophoneAuthorization microphoneAuthorizationStatus() override { return microphone; }
  AccessibilityTrust accessibilityTrust(bool prompt) override {
    if (prompt) ++promptCount;
    return trust;
  }
  bool canCreateEventTap() override { return tapWorks; }

  void grantMicrophone() { microphone = {MicrophoneAuthorizationStatus::authorized, ""}; }
  void denyMicrophone() { microphone = {MicrophoneAuthorizationStatus::denied, "refused"}; }
  void grantAccessibility() { trust = {true, ""}; }
  void grantAll() {
    grantMicrophone();
    grantAccessibility();
    tapWorks = true;
  }
};

// The lifecycle's published state, changed by the test; the two actions wait until the
// test finishes them.
class FakeModelSetup final : public ModelSetupModel {
 public:
  LocalModelLifecycleState state = LocalModelLifecycleState::checking;
  std::optional<LocalModelLifecycleActionKind> action;
  ModelDownloadPhase whisper;
  ModelDownloadPhase speech;
  ModelDownloadPhase llm;
  std::optional<ModelDownloadProgress> progress;
  std::string explanation;
  std::vector<std::function<void()>> pendingChecks;
  std::vector<std::function<void()>> pendingActions;
  int checkCount = 0;
  int actionCount = 0;

  LocalModelLifecycleState lifecycleState() const override { return state; }
  std::optional<LocalModelLifecycleActionKind> primaryAction() const override { return action; }
  ModelDownloadPhase whisperPhase() const override { return whisper; }
  ModelDownloadPhase speechRecognitionPhase() const override { return speech; }
  ModelDownloadPhase llmPhase() const override { return llm; }
  std::optional<ModelDownloadProgress> overallProgress() const override { return progress; }
  std::string failureExplanation() const override { return explanation; }

  std::function<void()> observe(std::function<void()> changed) override {
    const int id = nextObserver_++;
    observers_->emplace(id, std::move(changed));
    return [observers = std::weak_ptr(observers_), id] {
      if (auto live = observers.lock()) live->erase(id);
    };
  }
  void checkModels(std::function<void()> done) override {
    ++checkCount;
    pendingChecks.push_back(std::move(done));
  }
  void performPrimaryAction(std::function<void()> done) override {
    ++actionCount;
    pendingActions.push_back(std::move(done));
  }

  // Publishes: sets what `change` sets, then tells the observers.
  void publish(const std::function<void(FakeModelSetup&)>& change) {
    change(*this);
    auto observers = *observers_;
    for (auto& [id, callback] : observers) callback();
  }
  void ready() {
    publish([](FakeModelSetup& m) {
      m.state = LocalModelLifecycleState::ready;
      m.action = std::nullopt;
      m.whisper = m.speech = m.llm = ModelDownloadPhase::complete();
      m.progress = std::nullopt;
      m.explanation.clear();
    });
  }
  // Publishes what the lifecycle's presentation makes of a failure that left the models
  // in `state` offering `action`: every model failed with the state's text, and the
  // failure explained.
  void fail(LocalModelLifecycleState state, LocalModelLifecycleActionKind action, LocalModelFailureReason reason) {
    LocalModelLifecycleSnapshot snapshot;
    snapshot.state = state;
    snapshot.failure = LocalModelLifecycleFailure{LocalModelFailureComponent::acquisition,
                                                  LocalModelFailureDisposition::retryable,
                                                  reason,
                                                  std::nullopt,
                                                  std::nullopt,
                                                  std::nullopt};
    publish([&](FakeModelSetup& m) {
      m.state = state;
      m.action = action;
      m.whisper = m.speech = m.llm = ModelDownloadPhase::failed(LocalModelLifecyclePresentation::statusMessage(snapshot));
      m.progress = std::nullopt;
      m.explanation = LocalModelLifecyclePresentation::failureExplanation(snapshot);
    });
  }
  void finishChecks() {
    auto checks = std::exchange(pendingChecks, {});
    for (auto& done : checks) done();
  }
  void finishActions() {
    auto actions = std::exchange(pendingActions, {});
    for (auto& done : actions) done();
  }
  std::size_t observerCount() const { return observers_->size(); }

 private:
  std::shared_ptr<std::map<int, std::function<void()>>> observers_ =
      std::make_shared<std::map<int, std::function<void()>>>();
  int nextObserver_ = 1;
};

// Work the test fires by hand.
class FakeMainThreadTimer final : public MainThreadTimer {
 public:
  struct Entry {
    Clock::Duration delay;
    std::function<void()> work;
    bool cancelled = false;
    bool fired = false;
  };

  std::function<void()> scheduleAfter(Clock::Duration delay, std::function<void()> work) override {
    entries_->push_back(std::make_shared<Entry>(Entry{delay, std::move(work)}));
    std::weak_ptr<Entry> entry = entries_->back();
    return [entry] {
      if (auto live = entry.lock()) live->cancelled = true;
    };
  }

  std::size_t scheduledCount() const { return entries_->size(); }
  const Entry& entry(std::size_t i) const { return *entries_->at(i); }
  // Runs every due entry that is neither cancelled nor run; how many ran.
  int fireAll() {
    int ran = 0;
    auto entries = *entries_;
    for (auto& entry : entries) {
      if (entry->cancelled || entry->fired) continue;
      entry->fired = true;
      ++ran;
      entry->work();
    }
    return ran;
  }

 private:
  std::shared_ptr<std::vector<std::shared_ptr<Entry>>> entries_ =
      std::make_shared<std::vector<std::shared_ptr<Entry>>>();
};

// Everything the setup window needs, fakes where the real thing needs a desktop.
struct OnboardingRig {
  TestLog log;
  FakePermissionChecker checker;
  ManualClock clock;
  ManualMainExecutor main;
  TimerQueue timers{TaskPool::shared(), clock, "com.murmurel.test.onboarding-timer"};
  PermissionManager permissions{log.logger(), {&checker, &main, &timers, "/usr/bin/murmurel"}};
  FakeModelSetup models;
  FakeMainThreadTimer timer;
  TempDir folder;
  UserDefaults defaults{FileSystem::standard(), WallClock::instance(), folder.path() / "defaults.json"};
  std::vector<std::string> openedPanes;
  int restarts = 0;
  std::optional<std::string> restartError;  // what a restart answers
  int quits = 0;
  int storageShown = 0;
  int updateChecks = 0;

  OnboardingDependencies dependencies() {
    OnboardingDependencies d;
    d.permissions = &permissions;
    d.models = &models;
    d.timer = &timer;
    d.defaults = &defaults;
    d.openSettings = [this](std::string_view pane) { openedPanes.emplace_back(pane); };
    d.restartApp = [this] {
      ++restarts;
      return restartError;
    };
    d.quitApp = [this] { ++quits; };
    d.showStorageLocation = [this] { ++storageShown; };
    d.checkForUpdates = [this] { ++updateChecks; };
    return d;
  }
};

// The widgets below `root` whose accessible name is `name`, found through Qt's
// accessibility tree as assistive tools see it.
inline std::vector<QAccessibleInterface*> accessibleNamed(QWidget& root, const QString& name) {
  std::vector<QAccessibleInterface*> found;
  std::vector<QAccessibleInterface*> queue{QAccessible::queryAccessibleInterface(&root)};
  while (!queue.empty()) {
    QAccessibleInterface* node = queue.back();
    queue.pop_back();
    if (node == nullptr) continue;
    if (node->text(QAccessible::Name) == name) found.push_back(node);
    for (int i = 0; i < node->childCount(); ++i) queue.push_back(node->child(i));
  }
  return found;
}

// The one button named `name` that is on screen in `root` (hidden ones are not in the
// accessibility tree's visible set); nullptr when there is none.
inline QAbstractButton* visibleButton(QWidget& root, const QString& name) {
  QAbstractButton* match = nullptr;
  for (QAbstractButton* button : root.findChildren<QAbstractButton*>()) {
    if (button->accessibleName() == name && button->isVisibleTo(&root)) {
      if (match != nullptr) return nullptr;  // two would be a fault of their own
      match = button;
    }
  }
  return match;
}

}  // namespace murmurel::testing
