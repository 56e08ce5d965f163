// The session over the real dictation service, its eager cache and the runtime
// coordinator, with a scripted worker: what the session's probe and stop do to the
// service's state, rather than what a fake of it records.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/file_system.h"
#include "base/main_executor.h"
#include "base/task_pool.h"
#include "base/user_defaults.h"
#include "diagnostics/test_support/test_environment.h"
#include "dictation/dictation_service.h"
#include "dictation/test_support/dictation_test_support.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "native_runtime/test_support/fake_native_worker.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"
#include "session/app_state.h"
#include "session/app_state_adapters.h"
#include "session/test_support/app_state_fakes.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;
using testing::loud;
using testing::recordingOf;

// Background work on real threads, so that a worker call can be held open while the
// session goes on; timers still follow the manual clock.
class ThreadedSessionScheduler final : public SessionScheduler {
 public:
  explicit ThreadedSessionScheduler(ManualClock& clock) : timers_(clock) {}
  ~ThreadedSessionScheduler() override { joinAll(); }

  void runInBackground(std::function<void(std::stop_token)> work) override {
    std::lock_guard lock(mutex_);
    threads_.emplace_back([work = std::move(work)](std::stop_token token) { work(token); });
  }
  std::function<void()> scheduleAfter(Clock::Duration delay, std::function<void()> work) override {
    return timers_.scheduleAfter(delay, std::move(work));
  }
  void advance(Clock::Duration by) { timers_.advance(by); }
  void joinAll() {
    std::vector<std::jthread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    threads.clear();
  }

 private:
  testing::ManualSessionScheduler timers_;
  std::mutex mutex_;
  std::vector<std::jthread> threads_;
};

NativeTranscriptionResponse heard(std::string text) {
  NativeTranscriptionResponse response = testing::transcriptionResponse(std::move(text));
  response.language = "en";
  response.noSpeechProb = 0.05f;
  return response;
}

class AppStateWithServiceTest : public ::testing::Test {
 public:
  AppStateWithServiceTest() {
    worker_->finalScript.setFallback(heard("final words"));
    worker_->polishScript.setFallback(testing::polishResponse("Final words."));
    coordinator_ = std::make_unique<NativeRuntimeCoordinator>(worker_, heartbeat_, log_.logger(), TaskPool::shared());
    coordinator_->initialize({});
    service_ = std::make_unique<DictationService>(
        testing::testEnvironment(log_.logger(), defaults_, main_, {&wallClock_}),
        DictationService::Collaborators{coordinator_.get(), &lifecycle_, &vocabulary_, nullptr, "en_US",
                                        [](std::string_view) { return std::optional<std::string>(); }});
    service_->initialize({});
    backend_ = std::make_unique<DictationServiceSessionBackend>(*service_, lifecycle_);

    audio_.sampleRate = 16000.0;
    audio_.stopResult = recordingOf(loud(48000));
    AppState::Collaborators c;
    c.scheduler = &scheduler_;
    c.audio = &audio_;
    c.backend = backend_.get();
    c.diagnostics = &diagnostics_;
    c.applyResult = [this](const ProcessingResult& result, std::function<void()> done) {
      applied_.push_back(result);
      done();
    };
    app_ = std::make_unique<AppState>(testing::testEnvironment(log_.logger(), defaults_, main_, {&wallClock_}),
                                      std::move(c));
    app_->setServiceReady(true);
  }

  ~AppStateWithServiceTest() override {
    worker_->releaseAll();
    app_.reset();
    scheduler_.joinAll();
    service_.reset();
    coordinator_.reset();
  }

  // Runs what the background threads hand back to the main thread until `done` holds;
  // the limit only turns a hang into a failure.
  template <typename Predicate>
  bool pumpUntil(Predicate done) {
    const auto limit = std::chrono::steady_clock::now() + testing::kDictationTestWaitLimit;
    for (;;) {
      main_.runPending();
      if (done()) return true;
      if (std::chrono::steady_clock::now() > limit) return false;
      std::this_thread::yield();
    }
  }

  // Holds the key long enough for a first snapshot, whose worker call is held open.
  std::shared_ptr<testing::HeldWorkerCall<NativeTranscriptionResponse>> recordUntilSnapshotIsAtTheWorker() {
    auto held = worker_->eagerScript.holds();
    app_->handleHoldPress(800'000'000.0);
    scheduler_.advance(AppState::kHoldConfirmDelay);
    EXPECT_TRUE(pumpUntil([&] { return !log_.withMessage("eager_asr_probe_started").empty(); }));
    audio_.sampleCount = 32000;
    scheduler_.advance(500ms);
    main_.runPending();
    held->waitUntilEntered();
    return held;
  }

  std::string sessionId() const { return app_->lastDictationSessionId().value_or(""); }

  testing::LogCapture log_;
  testing::TempDir folder_;
  UserDefaults defaults_{FileSystem::standard(), WallClock::instance(), folder_.path() / "defaults.json"};
  ManualMainExecutor main_;
  ManualClock clock_;
  ManualClock wallClock_;  // stands still: whatever it dates, no time passes
  std::shared_ptr<testing::FakeNativeWorker> worker_ = std::make_shared<testing::FakeNativeWorker>();
  testing::RecordingHeartbeat heartbeat_;
  std::unique_ptr<NativeRuntimeCoordinator> coordinator_;
  testing::RecordingLifecycle lifecycle_;
  testing::FakeVocabulary vocabulary_;
  std::unique_ptr<DictationService> service_;
  std::unique_ptr<DictationServiceSessionBackend> backend_;
  testing::Journal journal_;
  testing::FakeSessionAudio audio_{journal_};
  testing::FakeSessionDiagnostics diagnostics_{journal_};
  ThreadedSessionScheduler scheduler_{clock_};
  std::vector<ProcessingResult> applied_;
  std::unique_ptr<AppState> app_;
};

TEST_F(AppStateWithServiceTest, ASnapshotStillAtTheWorkerWhenTheKeyIsReleasedIsNeverReused) {
  auto held = recordUntilSnapshotIsAtTheWorker();
  const std::string id = sessionId();
  app_->handleHoldRelease();
  // The final transcription waits for the snapshot's turn to end ...
  ASSERT_TRUE(pumpUntil([&] { return service_->nativeQueue().waiterCount() == 1; }));
  held->release(heard("early words"));
  ASSERT_TRUE(pumpUntil([&] { return app_->state() == DictationState::idle(); }));

  // ... and the snapshot's answer, late for a recording already stopped, is kept out of
  // the cache: the text comes from the final transcription of the whole recording.
  ASSERT_EQ(applied_.size(), 1u);
  EXPECT_EQ(applied_[0].rawText, "final words");
  EXPECT_EQ(service_->eagerCache().entry(id), std::nullopt);
  EXPECT_EQ(worker_->calls(), (std::vector<std::string>{"initialize", "try_transcribe_eager", "transcribe_final",
                                                         "polish"}));
  const auto skipped = log_.withMessage("eager_asr_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["sequence"], 1);
  EXPECT_EQ(skipped[0]["reason"], "cancelled");
  EXPECT_TRUE(lifecycle_.waitUntilAllLeasesReleased());
  EXPECT_EQ(lifecycle_.releases(), 1);
}

TEST_F(AppStateWithServiceTest, ASnapshotReachingTheServiceAfterTheReleaseIsRefusedByTheCache) {
  auto held = recordUntilSnapshotIsAtTheWorker();
  held->release(heard("early words"));
  ASSERT_TRUE(pumpUntil([&] { return service_->eagerCache().entry(sessionId()).has_value(); }));
  // The snapshot's start and its answer are dated by the one wall clock of the environment.
  const auto answered = log_.withMessage("eager_asr_snapshot");
  ASSERT_EQ(answered.size(), 1u);
  EXPECT_EQ(answered[0]["elapsed_ms"], 0);
  const std::string id = sessionId();
  const auto token = service_->eagerCache().beginSession(id);
  ASSERT_TRUE(token);

  app_->handleHoldRelease();
  ASSERT_TRUE(pumpUntil([&] { return app_->state() == DictationState::idle(); }));
  ASSERT_EQ(applied_.size(), 1u);

  // The session is closed for good: a snapshot sent now is skipped before the worker,
  // and an answer of one sent earlier cannot be stored.
  const std::size_t callsBefore = worker_->calls().size();
  backend_->transcribeEagerSnapshot({}, loud(48000), id, 2, 3000, PowerMode::defaultMode,
                                    testing::dictationPermit());
  EXPECT_EQ(worker_->calls().size(), callsBefore);
  const auto skipped = log_.withMessage("eager_asr_skipped");
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_EQ(skipped[0]["sequence"], 2);
  EXPECT_EQ(skipped[0]["reason"], "session closed");

  EagerTranscriptionCache::Entry late;
  late.sessionId = id;
  late.sequence = 3;
  late.coveredSampleCount = 48000;
  EXPECT_FALSE(service_->eagerCache().store(late, *token));
  EXPECT_EQ(service_->eagerCache().entry(id), std::nullopt);
  EXPECT_TRUE(lifecycle_.waitUntilAllLeasesReleased());
}

}  // namespace
}  // namespace murmurel
