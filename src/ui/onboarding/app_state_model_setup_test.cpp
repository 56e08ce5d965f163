// The application's model state for the setup pages: reads through to the AppState,
// fans its changes out, and runs the work off the main thread with the end posted back.

#include "ui/onboarding/app_state_model_setup.h"

#include <atomic>
#include <future>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/main_executor.h"
#include "diagnostics/test_support/test_environment.h"
#include "diagnostics/test_support/test_log.h"
#include "session/app_state.h"
#include "session/test_support/app_state_fakes.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

class AppStateModelSetupTest : public ::testing::Test {
 protected:
  AppStateModelSetupTest() {
    AppState::Collaborators c = fakes_.collaborators();
    c.changed = [this] {
      if (setup_) setup_->appStateChanged();
    };
    app_ = std::make_unique<AppState>(testing::testEnvironment(log_.logger(), defaults_, main_), std::move(c));
  }

  // Runs what was posted to the main thread until `done` holds.
  bool runMainUntil(const std::function<bool()>& done) {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
      if (std::chrono::steady_clock::now() > limit) return false;
      main_.runPending();
      std::this_thread::yield();
    }
    return true;
  }

  testing::TestLog log_;
  testing::TempDir folder_;
  UserDefaults defaults_{FileSystem::standard(), WallClock::instance(), folder_.path() / "defaults.json"};
  ManualMainExecutor main_;
  ManualClock clock_;
  testing::AppStateFakes fakes_{clock_};
  std::unique_ptr<AppState> app_;
  std::unique_ptr<AppStateModelSetup> setup_;
};

TEST_F(AppStateModelSetupTest, ReadsWhatTheLifecyclePublishedAndTellsEveryObserverOfChanges) {
  setup_ = std::make_unique<AppStateModelSetup>(*app_, main_, TaskPool::shared(), AppStateModelSetup::Work{});
  int first = 0;
  int second = 0;
  auto removeFirst = setup_->observe([&] { ++first; });
  auto removeSecond = setup_->observe([&] { ++second; });
  app_->setLocalModelLifecycleState(LocalModelLifecycleState::degraded);
  app_->setLocalModelPrimaryAction(LocalModelLifecycleActionKind::repair);
  app_->setLlmPhase(ModelDownloadPhase::failed("gone"));
  app_->setOverallModelProgress(ModelDownloadProgress{1, 2, std::nullopt});
  EXPECT_EQ(first, 4);
  EXPECT_EQ(second, 4);
  EXPECT_EQ(setup_->lifecycleState(), LocalModelLifecycleState::degraded);
  EXPECT_TRUE(setup_->allowsSetupContinuation());
  EXPECT_EQ(setup_->primaryAction(), LocalModelLifecycleActionKind::repair);
  EXPECT_EQ(setup_->llmPhase(), ModelDownloadPhase::failed("gone"));
  EXPECT_EQ(setup_->overallProgress(), (ModelDownloadProgress{1, 2, std::nullopt}));
  removeFirst();
  app_->setLocalModelLifecycleState(LocalModelLifecycleState::ready);
  EXPECT_EQ(first, 4);
  EXPECT_EQ(second, 5);
}

TEST_F(AppStateModelSetupTest, TheWorkRunsOffTheMainThreadAndItsEndComesBackToIt) {
  const std::thread::id mainThread = std::this_thread::get_id();
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> ranOffMain = false;
  std::atomic<int> actions = 0;
  setup_ = std::make_unique<AppStateModelSetup>(
      *app_, main_, TaskPool::shared(),
      AppStateModelSetup::Work{
          [&](std::stop_token) { ranOffMain = std::this_thread::get_id() != mainThread; },
          [&, released](std::stop_token) {
            released.wait();  // an install that takes its time
            ++actions;
          },
      });
  bool checked = false;
  setup_->checkModels([&] { checked = std::this_thread::get_id() == mainThread; });
  ASSERT_TRUE(runMainUntil([&] { return checked; }));
  EXPECT_TRUE(ranOffMain);

  // The page that asked is gone before the install ends: the install goes on and its
  // end still reaches the main thread, where the callback finds nobody to tell.
  auto pageAlive = std::make_shared<bool>(true);
  bool told = false;
  bool ended = false;
  setup_->performPrimaryAction([weak = std::weak_ptr<bool>(pageAlive), &told, &ended] {
    told = !weak.expired();
    ended = true;
  });
  pageAlive.reset();
  release.set_value();
  // Until the end has come back: the work posts it only after it has counted itself.
  ASSERT_TRUE(runMainUntil([&] { return ended; }));
  EXPECT_EQ(actions, 1);
  EXPECT_FALSE(told);
}

}  // namespace
}  // namespace murmurel
