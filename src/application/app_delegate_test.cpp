/*
 * Drives AppDelegate through launch and quit with every service faked. A Launch builds an
 * environment over a temporary folder and lets each test set the platform's answers before
 * delegate() builds the session and the delegate; the operations and the indicator record into one
 * journal shared across relaunches. Background and main-thread work run only when settle() drains
 * the manual scheduler and main executor, so a test can read the stage between steps. relaunch()
 * ends one Launch and builds another on the same folder, which carries last_run.json and
 * defaults.json over to the next "process" for the crash report, the clean-exit mark and the
 * once-only keyboard defaults.
 */
#include "application/app_delegate.h"

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "application/launch_gates.h"
#include "application/setup_window_controller.h"
#include "base/background_executor.h"
#include "base/file_system.h"
#include "base/iso8601.h"
#include "base/timer_queue.h"
#include "base/user_defaults.h"
#include "application/clean_exit_mark.h"
#include "diagnostics/crash_diagnostics_service.h"
#include "diagnostics/test_support/test_environment.h"
#include "diagnostics/test_support/test_log.h"
#include "session/app_state.h"
#include "session/hotkey_manager.h"
#include "session/keyboard_detector.h"
#include "session/permission_checker.h"
#include "session/permission_manager.h"
#include "session/test_support/app_state_fakes.h"
#include "testing/temp_home.h"
#include "testing/wait_until.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;
using Stage = AppDelegate::Stage;
using testing::Journal;

// 2^30 = 1,073,741,824 bytes; the memory cases multiply it by fractional counts.
constexpr std::uint64_t kGiB = std::uint64_t{1} << 30;
// 2026-12-14T09:00:00Z
constexpr Clock::Instant kWallStart = std::chrono::seconds(1'797'238'800);

// The event tap the hotkey manager starts: start reports startState, so a test makes the tap fail
// by changing its status before the launch or before the troubleshoot page closes. The counters
// let the quit test see that the tap was stopped.
class FakeTap final : public HotkeyEventTap {
 public:
  HotkeyTapState start(HotkeyEventHandler&) override {
    ++starts;
    state_ = startState;
    return state_;
  }
  void stop() override {
    ++stops;
    // startState is left alone, so a later start reports the configured state again.
    state_.status = HotkeyTapStatus::stopped;
  }
  bool reenable() override { return true; }
  void updateHolds() override {}
  // The continuation runs at once: no event is ever pending here.
  void afterEventsSoFar(std::function<void()> then) override { then(); }
  HotkeyTapState state() const override { return state_; }

  // Listening by default; the tests change only its status.
  HotkeyTapState startState{HotkeyTapStatus::listening, true, false, false, ""};
  int starts = 0;
  int stops = 0;

 private:
  HotkeyTapState state_;
};

// Each answer follows a public flag that a test may flip between settles; the bool argument of
// accessibilityTrust is ignored.
class FakePermissions final : public PermissionCheckerProtocol {
 public:
  MicrophoneAuthorization microphoneAuthorizationStatus() override {
    return {microphone ? MicrophoneAuthorizationStatus::authorized : MicrophoneAuthorizationStatus::denied, {}};
  }
  AccessibilityTrust accessibilityTrust(bool) override { return {accessibility, {}}; }
  bool canCreateEventTap() override { return eventTap; }

  bool microphone = true;
  bool accessibility = true;
  // False gives a trusted process whose key listener cannot be set up, the case of the "needs
  // restart" warning.
  bool eventTap = true;
};

class FakeKeyboards final : public KeyboardDeviceSource {
 public:
  // Always a list here, never the nullopt the interface allows.
  std::optional<std::vector<KeyboardDevice>> keyboards() override { return attached; }
  std::vector<KeyboardDevice> attached{{0x046D, false}};  // another maker's, external
};

// Writes to the launch's journal, so the indicator's calls interleave in order with the
// operations' entries.
class FakeIndicator final : public RecordingIndicatorPresenting {
 public:
  explicit FakeIndicator(Journal& journal) : journal_(journal) {}
  void show(const DictationState& state) override { journal_.add("indicator shows " + describe(state)); }
  void hide() override { journal_.add("indicator hidden"); }

 private:
  Journal& journal_;
};

// One launch with every service faked: the launch's steps land in one journal, the
// background and the main thread run only when the test settles them.
class Launch {
 public:
  // Members are initialised in declaration order, not list order: defaults_ needs wall_, and
  // environment_ needs log_, defaults_, main_ and both clocks, all declared before it. Reordering
  // the fields below would hand half-built objects to these constructors.
  explicit Launch(const std::filesystem::path& folder, Journal& journal)
      : folder_(folder),
        journal_(journal),
        wall_(kWallStart),
        defaults_(FileSystem::standard(), wall_, folder / "defaults.json"),
        environment_(testing::testEnvironment(log_.logger(), defaults_, main_, {&wall_, &monotonic_, &monotonic_})),
        scheduler_(monotonic_),
        audio_(sessionJournal_),
        backend_(sessionJournal_),
        diagnostics_(sessionJournal_),
        sounds_(sessionJournal_),
        notifier_(sessionJournal_),
        hotkeys_(environment_, HotkeyManager::Options{&tap_}),
        timers_(TaskPool::shared(), monotonic_, "test-permission-poll"),
        permissions_(log_.logger(), PermissionManager::Options{&checker_, &main_, &timers_, {}}),
        setupWindow_(log_.logger()),
        indicator_(journal) {}

  // The delegate goes before the session it points at. The loop then waits, on the real steady
  // clock and for at most 20 seconds, until the fake backend has released every permit it granted,
  // and the quit executor is drained, so no work on another thread still runs while the members
  // are destroyed.
  ~Launch() {
    delegate_.reset();
    app_.reset();
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (backend_.releases.load() < static_cast<int>(backend_.grantedPermits.size()) &&
           std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    quitExecutor_.waitUntilIdle();
  }

  // Builds the session and the delegate over what the test has set up by then.
  AppDelegate& delegate() {
    // Built once. The operations read the public fields through this at call time, so ready, the
    // checker's flags or whenAskedIfReady may still change between settles.
    if (delegate_) return *delegate_;
    // The run file lives in the test folder, so a relaunch finds the previous run's record. The
    // crash-report counter records each window it is asked for and always answers 2, which the
    // unclean-exit entry reports as nearby_crash_report_count.
    crash_ = std::make_unique<CrashDiagnosticsService>(
        FileSystem::standard(), wall_, log_.logger(),
        CrashDiagnosticsService::Options{folder_ / "last_run.json", [] { return std::string("run-now"); }, "1.0",
                                         "release", "Linux",
                                         [this](SystemTime from, SystemTime to) {
                                           crashReportWindows.emplace_back(from, to);
                                           return std::int64_t{2};
                                         }});
    cleanExit_ = std::make_unique<CleanExitMark>(*crash_, log_.logger());
    AppState::Collaborators session;
    session.scheduler = &scheduler_;
    session.audio = &audio_;
    session.backend = &backend_;
    session.diagnostics = &diagnostics_;
    session.sounds = &sounds_;
    session.notifier = &notifier_;
    session.sleepMonitor = &sleep_;
    session.permissions = &checker_;
    // Iterates over a copy: an observer may end its own subscription, which erases from
    // observers_, without breaking the loop.
    session.changed = [this] {
      for (auto& [id, observer] : std::map(observers_)) observer();
    };
    app_ = std::make_unique<AppState>(environment_, std::move(session));

    AppDelegate::Operations ops;
    // One entry per validation or start, which the gate test counts.
    ops.initializeDictation = [this](std::stop_token) {
      journal_.add("initialize dictation");
    };
    ops.dictationReadiness = [this] {
      // Called on whichever thread runs the background, before the answer, so the race test knows
      // the validation has reached this point. All three flags equal ready.
      if (whenAskedIfReady) whenAskedIfReady();
      return AppDelegate::DictationReadiness{ready, ready, ready};
    };
    // A fixed healthy runtime; the restart count 3 comes back as worker_restart_count in the
    // "Native runtime ready" entry.
    ops.nativeRuntimeHealth = [] { return NativeRuntimeHealth{NativeRuntimeState::ready, true, true, 3, {}}; };
    // Records what is still up at that moment: whether the permission poll runs, whether the tap
    // has been stopped, and the crash phase. The quit test uses this to show that the refusal
    // comes before anything else stops.
    ops.refuseRuntimeStarts = [this] {
      // What the quit has stopped or written by then.
      journal_.add(std::string("refuse runtime starts") + (permissions_.isPolling() ? ", polling" : "") +
                   (tap_.stops == 0 ? ", tap listening" : "") + ", phase " + phase());
    };
    ops.unloadDictation = [this](std::stop_token) { journal_.add("unload"); };
    // Records the crash phase and sets the flag that isAudioPrepared returns; the late-grant test
    // waits on that flag.
    ops.prepareAudio = [this](std::stop_token) {
      journal_.add("prepare audio in phase " + phase());
      audioPrepared_ = true;
    };
    ops.isAudioPrepared = [this] { return audioPrepared_; };
    ops.teardownAudio = [this] { journal_.add("teardown audio"); };
    ops.sendPendingLogs = [this] { journal_.add("send pending logs"); };
    ops.pruneHistory = [this] { journal_.add("prune history in phase " + phase()); };
    ops.startPowerModeMonitoring = [this] { journal_.add("power mode started in phase " + phase()); };
    ops.stopPowerModeMonitoring = [this] { journal_.add("power mode stopped"); };
    ops.startUpdater = [this] { journal_.add("updater"); };
    // Each subscription gets a new id; the returned function erases just that id, so ending one
    // subscription twice is harmless.
    ops.observeSessionChanges = [this](std::function<void()> observer) {
      const int id = nextObserver_++;
      observers_.emplace(id, std::move(observer));
      return std::function<void()>([this, id] { observers_.erase(id); });
    };
    ops.isSupportedProcessor = [this] { return supportedProcessor; };
    ops.reportedMemoryBytes = [this] { return reportedMemory; };
    // Absent names give nullopt; only the test-host test sets a variable.
    ops.environmentVariable = [this](const char* name) -> std::optional<std::string> {
      auto it = variables.find(name);
      if (it == variables.end()) return std::nullopt;
      return it->second;
    };

    AppDelegate::Collaborators c;
    c.crash = crash_.get();
    c.session = app_.get();
    c.hotkeys = &hotkeys_;
    c.permissions = &permissions_;
    c.keyboards = &keyboards_;
    c.setupWindow = &setupWindow_;
    c.scheduler = &scheduler_;
    c.quitExecutor = &quitExecutor_;
    c.cleanExit = cleanExit_.get();
    c.indicator = &indicator_;
    c.operations = std::move(ops);
    delegate_ = std::make_unique<AppDelegate>(environment_, std::move(c));
    return *delegate_;
  }

  // Runs the background and the main thread until neither has anything left.
  void settle() {
    // One pass runs all queued background work, then all pending main work; the loop ends on the
    // first pass where neither ran anything, so results posted back and forth are followed to the
    // end. No clock advances, so timers do not fire here.
    while (scheduler_.runBackground() + main_.runPending() > 0) {
    }
  }

  std::string phase() const {
    // "none" before delegate() has made the crash service, or while it has no current run.
    const auto state = crash_ ? crash_->currentState() : std::nullopt;
    return state ? std::string(toString(state->phase)) : "none";
  }
  std::vector<std::string> pagesShown() {
    std::vector<std::string> pages;
    // One entry per request in log order, so a page reopened counts twice.
    for (const auto& entry : log_.entries("Setup window page requested")) pages.push_back(entry["page"]);
    return pages;
  }

  // What the test sets before delegate().
  bool ready = true;
  bool supportedProcessor = true;
  // 32 GiB: passes the memory gate unless a test lowers it.
  std::optional<std::uint64_t> reportedMemory = 32 * kGiB;
  std::map<std::string, std::string> variables;
  // One pair per window the crash service queried; the unclean-exit test expects exactly one.
  std::vector<std::pair<SystemTime, SystemTime>> crashReportWindows;
  // Called on the background as the validation asks whether the models are ready.
  std::function<void()> whenAskedIfReady;

  std::filesystem::path folder_;
  Journal& journal_;
  Journal sessionJournal_;
  testing::TestLog log_;
  ManualMainExecutor main_;
  ManualClock wall_;
  ManualClock monotonic_;
  UserDefaults defaults_;
  Environment environment_;
  testing::ManualSessionScheduler scheduler_;
  testing::FakeSessionAudio audio_;
  testing::FakeSessionBackend backend_;
  testing::FakeSessionDiagnostics diagnostics_;
  testing::FakeCueSounds sounds_;
  testing::FakeUserNotifier notifier_;
  testing::FakeSleepMonitor sleep_;
  FakeTap tap_;
  HotkeyManager hotkeys_;
  FakePermissions checker_;
  TimerQueue timers_;
  PermissionManager permissions_;
  FakeKeyboards keyboards_;
  LoggingSetupWindowController setupWindow_;
  FakeIndicator indicator_;
  // Runs on the shared task pool's threads, so the unload at quit happens off the test thread; the
  // destructor waits for it.
  BackgroundExecutor quitExecutor_{TaskPool::shared(), "test-quit"};
  std::unique_ptr<CrashDiagnosticsService> crash_;
  std::unique_ptr<CleanExitMark> cleanExit_;
  std::unique_ptr<AppState> app_;
  std::unique_ptr<AppDelegate> delegate_;
  // Keyed by subscription id; the unsubscribe function captures only the id and this.
  std::map<int, std::function<void()>> observers_;
  int nextObserver_ = 1;
  bool audioPrepared_ = false;
};

// launch_ is declared last, so it is destroyed first and the Launch goes before the journal and
// the temporary folder it refers to.
class AppDelegateTest : public ::testing::Test {
 protected:
  Launch& launch() {
    if (!launch_) launch_ = std::make_unique<Launch>(folder_.path(), journal_);
    return *launch_;
  }
  // A new process on the same installation.
  Launch& relaunch() {
    // The old Launch's destructor drains its threads first; the new one then reads the files the
    // old one wrote in the same folder.
    launch_.reset();
    return launch();
  }

  testing::TempDir folder_;
  Journal journal_;
  std::unique_ptr<Launch> launch_;
};

TEST_F(AppDelegateTest, ReadyModelsAndPermissionsStartTheAppWithThePhaseIdleBeforeAnyStartedTaskRuns) {
  Launch& l = launch();
  l.delegate().applicationDidFinishLaunching();
  // The validation waits on the background; nothing of the start has run yet.
  EXPECT_EQ(l.delegate().stage(), Stage::validatingModels);
  // The updater starts within applicationDidFinishLaunching; the validation is only posted.
  EXPECT_EQ(journal_.events(), (std::vector<std::string>{"updater"}));
  l.settle();

  EXPECT_EQ(l.delegate().stage(), Stage::running);
  EXPECT_TRUE(l.pagesShown().empty());
  // "initialize dictation" appears twice: the model gate's validation and the start's own.
  EXPECT_EQ(journal_.events(), (std::vector<std::string>{
                                   "updater", "initialize dictation", "send pending logs",
                                   // the current state first: idle hides the indicator
                                   "indicator hidden", "power mode started in phase idle",
                                   "prune history in phase idle", "initialize dictation",
                                   "prepare audio in phase idle"}));
  // The permission gate passed, so startApp started the tap once.
  EXPECT_EQ(l.tap_.starts, 1);
  EXPECT_TRUE(l.app_->hasMicrophonePermission());
  EXPECT_TRUE(l.app_->hasAccessibilityPermission());
  const auto ready = l.log_.entries("Native runtime ready");
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_EQ(ready[0]["native_runtime_state"], "ready");
  EXPECT_EQ(ready[0]["whisper_loaded"], true);
  EXPECT_EQ(ready[0]["polish_available"], true);
  EXPECT_EQ(ready[0]["worker_restart_count"], 3);
  // A clean (here: absent) previous run leaves two entries before the start.
  const auto entries = l.log_.entries();
  ASSERT_GE(entries.size(), 2u);
  EXPECT_EQ(entries[0]["msg"], "crash_diagnostics_initialized");
  EXPECT_EQ(entries[1]["msg"], "Application launched");
  EXPECT_TRUE(l.log_.entries("previous_run_unclean_exit").empty());
}

// Fifty rounds, because the interleaving of the two threads differs from run to run.
TEST_F(AppDelegateTest, BackgroundWorkThatEndsAsTheDelegateGoesReadsNothingOfIt) {
  // A quit during the launch: the validation ends on its own thread while the main thread
  // takes the delegate down. What the work hands back must not read the delegate on that
  // thread (the thread sanitizer sees such a read whichever of the two comes first), and
  // nothing of it runs once the delegate is gone.
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE(round);
    Launch& l = relaunch();
    // Unsynchronised on purpose: a flag that ordered the two threads would hide the read.
    std::atomic<bool> asked{false};
    l.whenAskedIfReady = [&] { asked.store(true, std::memory_order_relaxed); };
    l.delegate().applicationDidFinishLaunching();
    // The one task is the model validation.
    ASSERT_EQ(l.scheduler_.backgroundCount(), 1u);
    // A real thread, so the thread sanitizer can see any read of the delegate from there.
    std::thread background([&] { l.scheduler_.runBackground(); });
    while (!asked.load(std::memory_order_relaxed)) std::this_thread::yield();
    // Destroys the delegate while the background thread may still be in the readiness check.
    l.delegate_.reset();
    background.join();
    // Whatever the validation posted finds the delegate gone: the journal ends with the validation
    // and no runtime entry is logged.
    l.settle();
    EXPECT_EQ(journal_.events().back(), "initialize dictation");
    EXPECT_TRUE(l.log_.entries("Native runtime ready").empty());
  }
}

TEST_F(AppDelegateTest, ModelGateThenPermissionGateThenStartApp) {
  Launch& l = launch();
  // Both gates fail: models not ready, Accessibility not trusted.
  l.ready = false;
  l.checker_.accessibility = false;
  l.delegate().applicationDidFinishLaunching();
  l.settle();
  EXPECT_EQ(l.delegate().stage(), Stage::waitingForModelPage);
  EXPECT_EQ(l.pagesShown(), (std::vector<std::string>{"modelDownload"}));

  // Closed while the models are still missing: the validation runs again and opens the
  // model page again.
  l.setupWindow_.close();
  l.settle();
  EXPECT_EQ(l.pagesShown(), (std::vector<std::string>{"modelDownload", "modelDownload"}));

  // Installed on the page: the validation passes and the permission gate follows.
  l.ready = true;
  l.setupWindow_.close();
  l.settle();
  EXPECT_EQ(l.delegate().stage(), Stage::waitingForPermissionsPage);
  EXPECT_EQ(l.pagesShown(), (std::vector<std::string>{"modelDownload", "modelDownload", "permissions"}));
  // No tap while the permissions page is open.
  EXPECT_EQ(l.tap_.starts, 0);

  // The permissions page ends with Accessibility still missing: the app starts all the
  // same and shows it in the flags.
  l.setupWindow_.close();
  l.settle();
  EXPECT_EQ(l.delegate().stage(), Stage::running);
  EXPECT_FALSE(l.app_->hasAccessibilityPermission());
  EXPECT_TRUE(l.app_->hasMicrophonePermission());
  // Still no tap: Accessibility is missing, so it never starts.
  EXPECT_EQ(l.tap_.starts, 0);
  const auto events = journal_.events();
  // Three validations at the model gate plus the start's own.
  EXPECT_EQ(std::count(events.begin(), events.end(), "initialize dictation"), 4);  // three gates, one start
}

// The tray menu replaces onComplete after the launch has shown the permissions page; closing it
// must still start the app, and the menu's completion must run exactly once.
TEST_F(AppDelegateTest, AMenuThatReplacesTheCompletionDuringTheLaunchCannotDropStartApp) {
  Launch& l = launch();
  l.checker_.microphone = false;
  l.delegate().applicationDidFinishLaunching();
  l.settle();
  ASSERT_EQ(l.delegate().stage(), Stage::waitingForPermissionsPage);

  // "Fix Setup" in the tray window sets a completion of its own and shows the page.
  int fixSetupCompletions = 0;
  l.setupWindow_.onComplete = [&] { ++fixSetupCompletions; };
  l.setupWindow_.show(OnboardingPage::permissions);
  // The grant arrives while the page is open, so the start finds the microphone.
  l.checker_.microphone = true;
  l.setupWindow_.close();
  l.settle();

  EXPECT_EQ(fixSetupCompletions, 1);
  EXPECT_EQ(l.delegate().stage(), Stage::running);
  EXPECT_TRUE(l.app_->hasMicrophonePermission());
}

TEST_F(AppDelegateTest, TheMemoryGateComparesTheInstalledMemoryInWholeGiB) {
  struct Case {
    double reportedGiB;
    bool passes;
    std::string warning;
  };
  // The cases set the cut: 15.01 GiB passes while 14.9 fails, so any fraction above 15 counts as
  // 16; the warning's figure is rounded up as well, 7.6 reading as 8GB.
  const std::vector<Case> cases = {
      {15.5, true, ""},  // a 16 GiB machine as the kernel reports it
      {16.0, true, ""},
      {15.01, true, ""},
      {14.9, false, "Insufficient RAM: 15GB (requires 16GB)"},
      {8.0, false, "Insufficient RAM: 8GB (requires 16GB)"},
      {7.6, false, "Insufficient RAM: 8GB (requires 16GB)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reportedGiB);
    // The journal outlives each relaunch; emptying it lets the refused cases expect no events.
    journal_.take();
    // Without this each case would find the previous case's unmarked run and log an unclean-exit
    // warning, which the warning lists would catch.
    std::filesystem::remove(folder_.path() / "last_run.json");
    Launch& l = relaunch();
    // For example 15.5 × 1,073,741,824 = 16,642,998,272 bytes.
    l.reportedMemory = static_cast<std::uint64_t>(c.reportedGiB * static_cast<double>(kGiB));
    l.delegate().applicationDidFinishLaunching();
    l.settle();
    std::vector<std::string> warnings;
    for (const auto& entry : l.log_.entries()) {
      if (entry["lvl"] == "warn") warnings.push_back(entry["msg"]);
    }
    if (c.passes) {
      EXPECT_EQ(l.delegate().stage(), Stage::running);
      EXPECT_TRUE(warnings.empty());
    } else {
      EXPECT_EQ(l.delegate().stage(), Stage::refusedInsufficientMemory);
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning});
      EXPECT_EQ(l.pagesShown(), std::vector<std::string>{"insufficientRAM"});
      // Refused: no hotkey, no updater, no dictation service.
      EXPECT_TRUE(journal_.events().empty());
      // The hotkey manager's callbacks stay empty: a refused launch wires nothing.
      EXPECT_FALSE(static_cast<bool>(l.hotkeys_.onHotkeyDown));
    }
  }
}

TEST_F(AppDelegateTest, AnUnsupportedProcessorSkipsTheMemoryGate) {
  Launch& l = launch();
  l.supportedProcessor = false;
  // 4 GiB would fail the memory gate; the absence of any warning shows it was never consulted.
  l.reportedMemory = 4 * kGiB;
  l.delegate().applicationDidFinishLaunching();
  l.settle();
  EXPECT_EQ(l.delegate().stage(), Stage::refusedUnsupported);
  EXPECT_EQ(l.pagesShown(), std::vector<std::string>{"unsupported"});
  for (const auto& entry : l.log_.entries()) EXPECT_NE(entry["lvl"], "warn") << entry.dump();
  EXPECT_TRUE(journal_.events().empty());
}

TEST_F(AppDelegateTest, AnUncleanPreviousRunIsReportedWithTheCrashReportsAroundItsLastHeartbeat) {
  struct Case {
    std::string name;
    // The previous run never advanced its wall clock, so its last heartbeat is kWallStart.
    Clock::Duration gap;  // from the previous run's last heartbeat to this launch
    Clock::Duration windowBefore;  // the window's start before the heartbeat
    Clock::Duration windowAfter;   // the window's end after the heartbeat
  };
  // The window starts 600 s before the heartbeat and ends at the earlier of now and 600 s after
  // it: with a 2-minute gap it ends at heartbeat + 2 min, with a 24-hour gap at heartbeat + 600 s.
  const std::vector<Case> cases = {
      {"two minutes", 2min, 600s, 2min},  // ends now
      {"one day", 24h, 600s, 600s},       // twenty minutes around the heartbeat
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case begins without a run file, so the previous run below is the only one recorded.
    std::filesystem::remove(folder_.path() / "last_run.json");
    {
      // The previous run: started, never marked clean.
      Launch& previous = relaunch();
      // Launched and settled but never quit: its record stays unclean with the phase idle.
      previous.delegate().applicationDidFinishLaunching();
      previous.settle();
    }
    Launch& l = relaunch();
    // This launch starts the gap after the heartbeat.
    l.wall_.advance(c.gap);
    l.delegate().applicationDidFinishLaunching();

    const SystemTime heartbeat{std::chrono::duration_cast<SystemTime::duration>(kWallStart)};
    ASSERT_EQ(l.crashReportWindows.size(), 1u);
    EXPECT_EQ(l.crashReportWindows[0].first, heartbeat - c.windowBefore);
    EXPECT_EQ(l.crashReportWindows[0].second, heartbeat + c.windowAfter);
    const auto warnings = l.log_.entries("previous_run_unclean_exit");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0]["nearby_crash_report_count"], 2);
    EXPECT_EQ(warnings[0]["previous_phase"], "idle");
    // In order: the run's start, the report, the launch.
    const auto entries = l.log_.entries();
    ASSERT_GE(entries.size(), 3u);
    EXPECT_EQ(entries[0]["msg"], "crash_diagnostics_initialized");
    EXPECT_EQ(entries[1]["msg"], "previous_run_unclean_exit");
    EXPECT_EQ(entries[2]["msg"], "Application launched");
  }
}

TEST_F(AppDelegateTest, KeyboardDefaultsAreWrittenOnceAndAUsersChoiceStays) {
  Launch& first = launch();
  first.delegate().applicationDidFinishLaunching();
  first.settle();
  // Set on the first launch with the faked external keyboard of another maker.
  EXPECT_EQ(first.defaults_.string("hotkeyModifier"), "control");
  EXPECT_EQ(first.defaults_.string("handsFreeModifier"), "control+option");
  EXPECT_EQ(first.defaults_.integer("handsFreeKeyCode"), 49);
  EXPECT_EQ(first.defaults_.boolean("hasDetectedKeyboard"), true);
  const auto detection = first.log_.entries("First-launch keyboard detection");
  ASSERT_EQ(detection.size(), 1u);
  EXPECT_EQ(detection[0]["modifier"], "control");
  EXPECT_EQ(detection[0]["handsFreeModifier"], "control+option");
  // The user's own choice, written between launches into the persisted defaults.
  first.defaults_.set("hotkeyModifier", "option");

  // The next launch has an Apple keyboard attached, and changes nothing.
  Launch& second = relaunch();
  // A different keyboard, which would suggest other defaults, yet hasDetectedKeyboard from the
  // first launch skips detection.
  second.keyboards_.attached = {{KeyboardDetector::kAppleVendorId, true}};
  second.delegate().applicationDidFinishLaunching();
  second.settle();
  EXPECT_EQ(second.delegate().stage(), Stage::running);
  EXPECT_EQ(second.defaults_.string("hotkeyModifier"), "option");
  EXPECT_EQ(second.defaults_.string("handsFreeModifier"), "control+option");
  EXPECT_TRUE(second.log_.entries("First-launch keyboard detection").empty());
}

TEST_F(AppDelegateTest, TheKeyboardIsDetectedBeforeTheSetupWindowCanNameTheHotkey) {
  // A first launch that stops at the setup window: its pages teach the hotkey, so the
  // choice for this keyboard is stored before the first page opens.
  Launch& l = launch();
  l.ready = false;
  l.checker_.accessibility = false;
  l.delegate().applicationDidFinishLaunching();
  l.settle();
  ASSERT_EQ(l.delegate().stage(), Stage::waitingForModelPage);
  EXPECT_EQ(l.defaults_.string("hotkeyModifier"), "control");
  EXPECT_EQ(l.defaults_.string("handsFreeModifier"), "control+option");
  std::vector<std::string> order;
  for (const auto& entry : l.log_.entries()) {
    const std::string message = entry.value("msg", "");
    // Only these two messages are kept, to compare their order.
    if (message == "First-launch keyboard detection" || message == "Setup window page requested") {
      order.push_back(message);
    }
  }
  EXPECT_EQ(order, (std::vector<std::string>{"First-launch keyboard detection", "Setup window page requested"}));

  // Through the model and permissions pages to the start: detected once.
  l.ready = true;
  l.setupWindow_.close();
  l.settle();
  l.setupWindow_.close();
  l.settle();
  EXPECT_EQ(l.delegate().stage(), Stage::running);
  EXPECT_EQ(l.log_.entries("First-launch keyboard detection").size(), 1u);
}

TEST_F(AppDelegateTest, TheHoldToTalkKeyIsIgnoredWhileHandsFreeRecords) {
  Launch& l = launch();
  l.delegate().applicationDidFinishLaunching();
  l.settle();
  // The session's service is marked ready before the hands-free toggle.
  l.app_->setServiceReady(true);
  l.hotkeys_.onHandsFreeToggle();
  l.settle();
  ASSERT_TRUE(l.app_->isHandsFreeActive());
  ASSERT_EQ(l.app_->state(), DictationState::recording());
  EXPECT_EQ(journal_.events().back(), "indicator shows recording");

  // A hold-to-talk press and release during hands-free recording must be logged and ignored.
  l.hotkeys_.onHotkeyDown(5.0);
  l.hotkeys_.onHotkeyUp();
  l.settle();
  EXPECT_EQ(l.log_.entries("Hold-to-talk ignored: hands-free active").size(), 1u);
  EXPECT_EQ(l.app_->state(), DictationState::recording());
  EXPECT_TRUE(l.app_->isHandsFreeActive());

  // Escape cancels it, from the keyboard.
  l.hotkeys_.onCancelRecording();
  l.settle();
  EXPECT_EQ(l.app_->state(), DictationState::idle());
  const auto cancelled = l.log_.entries("dictation_cancelled");
  ASSERT_EQ(cancelled.size(), 1u);
  EXPECT_EQ(cancelled[0]["trigger"], "keyboard");
  EXPECT_EQ(journal_.events().back(), "indicator hidden");
}

TEST_F(AppDelegateTest, AccessibilityHandlingFollowsTheStateOfThePermission) {
  // The tap cannot start although Accessibility is granted: the troubleshoot page, whose
  // end runs startApp again, which tries the tap again.
  Launch& l = launch();
  // The permission is granted, but the tap reports it cannot start.
  l.tap_.startState.status = HotkeyTapStatus::displayUnavailable;
  l.delegate().applicationDidFinishLaunching();
  l.settle();
  EXPECT_EQ(l.pagesShown(), std::vector<std::string>{"troubleshoot"});
  EXPECT_FALSE(l.app_->hasAccessibilityPermission());
  EXPECT_EQ(l.log_.entries("HotkeyManager failed to start despite granted permission").size(), 1u);
  // Fixed before the troubleshoot page closes, so startApp's retry succeeds.
  l.tap_.startState.status = HotkeyTapStatus::listening;
  l.setupWindow_.close();
  l.settle();
  EXPECT_TRUE(l.app_->hasAccessibilityPermission());
  EXPECT_EQ(l.log_.entries("HotkeyManager started successfully").size(), 1u);

  // Trusted, but the key listener cannot be set up: a warning, no window.
  Launch& failing = relaunch();
  // Accessibility trusted but no event tap can be created.
  failing.checker_.eventTap = false;
  failing.delegate().applicationDidFinishLaunching();
  failing.settle();
  EXPECT_EQ(failing.pagesShown(), std::vector<std::string>{"permissions"});
  failing.setupWindow_.close();
  failing.settle();
  EXPECT_EQ(failing.delegate().stage(), Stage::running);
  // Closing the permissions page opens no further page, the troubleshoot page included.
  EXPECT_EQ(failing.pagesShown(), std::vector<std::string>{"permissions"});
  EXPECT_FALSE(failing.app_->hasAccessibilityPermission());
  EXPECT_EQ(failing.log_.entries("Accessibility granted but event tap failed - needs restart").size(), 1u);
}

TEST_F(AppDelegateTest, ALateMicrophoneGrantPreparesTheAudioOnce) {
  Launch& l = launch();
  l.checker_.microphone = false;
  l.delegate().applicationDidFinishLaunching();
  l.settle();
  // Starts the app without the microphone, so no audio is prepared.
  l.setupWindow_.close();  // the permissions page ends with the microphone missing
  l.settle();
  ASSERT_EQ(l.delegate().stage(), Stage::running);
  EXPECT_FALSE(l.audioPrepared_);

  // The polling notices the grant.
  l.checker_.microphone = true;
  // The timer queue runs on the shared pool against the manual clock; advancing one interval lets
  // the poll fire, and its result reaches the main executor only through settle, hence the settle
  // inside the wait.
  l.permissions_.startPolling();
  l.monotonic_.advance(PermissionManager::kPollInterval);
  (void)testing::waitUntil([&] {
    l.settle();
    return l.audioPrepared_;
  });
  EXPECT_TRUE(l.audioPrepared_);
  EXPECT_TRUE(l.app_->hasMicrophonePermission());
  EXPECT_EQ(l.log_.entries("Audio capture prepared after late mic grant").size(), 1u);
}

TEST_F(AppDelegateTest, ATestHostWiresTheHotkeyAndNothingElse) {
  Launch& l = launch();
  l.variables[AppDelegate::kTestHostVariable] = "/tmp/x.xctestconfiguration";
  l.delegate().applicationDidFinishLaunching();
  l.settle();
  EXPECT_EQ(l.delegate().stage(), Stage::testHost);
  EXPECT_TRUE(static_cast<bool>(l.hotkeys_.onHotkeyDown));
  // A test host logs nothing and starts no run, so no run file is written.
  EXPECT_TRUE(l.log_.entries().empty());
  EXPECT_TRUE(journal_.events().empty());
  EXPECT_FALSE(std::filesystem::exists(folder_.path() / "last_run.json"));
}

TEST_F(AppDelegateTest, QuitStopsTheListenersAndUnloadsButTheRunIsMarkedCleanOnlyAtTheEnd) {
  Launch& l = launch();
  l.delegate().applicationDidFinishLaunching();
  l.settle();
  l.permissions_.startPolling();
  journal_.take();

  // Everything up to the unload is expected synchronously on return, with no settle in between.
  l.delegate().applicationWillTerminate();
  EXPECT_FALSE(l.permissions_.isPolling());
  EXPECT_EQ(l.tap_.stops, 1);
  // The runtime refuses starts before anything else is stopped or the phase written: a
  // launch still activating the models meanwhile starts no worker.
  EXPECT_EQ(journal_.events(), (std::vector<std::string>{"refuse runtime starts, polling, tap listening, phase idle",
                                                         "teardown audio", "unload"}));
  // Only the power mode's stop was posted to main.
  l.settle();  // the power mode's stop was only posted
  EXPECT_EQ(journal_.events().back(), "power mode stopped");
  // The windows and the Qt application are still to go: not yet a clean exit.
  auto state = l.crash_->currentState();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->cleanExit);
  EXPECT_EQ(state->phase, CrashRunPhase::terminating);
  EXPECT_TRUE(l.log_.entries("run_marked_clean_exit").empty());
  EXPECT_TRUE(l.log_.entries("native_runtime_shutdown_timeout").empty());

  // The program's last step.
  EXPECT_TRUE(l.cleanExit_->markIfQuit());
  EXPECT_FALSE(l.cleanExit_->markIfQuit());
  state = l.crash_->currentState();
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->cleanExit);
  EXPECT_EQ(state->phase, CrashRunPhase::terminating);
  const auto marked = l.log_.entries("run_marked_clean_exit");
  ASSERT_EQ(marked.size(), 1u);
  // The unload finished within the time-out, which the mark records.
  EXPECT_EQ(marked[0]["shutdown_completed"], true);

  // The next launch finds a clean exit.
  Launch& next = relaunch();
  next.delegate().applicationDidFinishLaunching();
  EXPECT_TRUE(next.log_.entries("previous_run_unclean_exit").empty());
}

TEST_F(AppDelegateTest, ARunThatEndsBetweenTheQuitAndItsLastStepIsReportedUncleanAtTheNextLaunch) {
  Launch& l = launch();
  l.delegate().applicationDidFinishLaunching();
  l.settle();
  l.delegate().applicationWillTerminate();
  l.settle();
  // A window's destructor crashes: the program never reaches its last step.

  Launch& next = relaunch();
  next.delegate().applicationDidFinishLaunching();
  const auto unclean = next.log_.entries("previous_run_unclean_exit");
  ASSERT_EQ(unclean.size(), 1u);
  // The record keeps the terminating phase the quit wrote.
  EXPECT_EQ(unclean[0]["previous_phase"], "terminating");
}

TEST_F(AppDelegateTest, WithoutAQuitTheRunIsNeverMarkedClean) {
  Launch& l = launch();
  l.delegate().applicationDidFinishLaunching();
  l.settle();
  // With no quit, markIfQuit refuses and the run stays unclean.
  EXPECT_FALSE(l.cleanExit_->markIfQuit());
  const auto state = l.crash_->currentState();
  ASSERT_TRUE(state);
  EXPECT_FALSE(state->cleanExit);
  EXPECT_TRUE(l.log_.entries("run_marked_clean_exit").empty());
}

}  // namespace
}  // namespace murmurel
