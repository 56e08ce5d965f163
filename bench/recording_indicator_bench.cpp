// The hold key on the real key path, through XTest on the desktop of scripts/with-desktop
// (one command):
//   scripts/with-desktop build/default/bench/murmurel_benchmarks
//       --benchmark_filter='^BM_(HotkeyToIndicatorMapped|ShortcutKeyLateness)'
//
// BM_HotkeyToIndicatorMapped: from the press of the hold key held alone to the recording
// capsule mapped, as another client of the display sees it: the hotkey listener's raw
// event, the decision posted to the main thread, the session waiting until the key has
// been held alone for AppState::kHoldConfirmDelay and every key typed meanwhile is in,
// its admission, and the capsule shown on the state's change.
//
// BM_ShortcutKeyLateness/<ms>: Control and a letter typed <ms> apart at a person's pace
// (the server keeps the time between the keys), through the session: how much later than
// that the letter's signal reaches the main thread after the press's did, and how many
// of the shortcuts the session took for a dictation (none, while <ms> stays below the
// delay: the session asks the key path for the keys so far before a hold counts, so the
// main thread's own lateness cannot turn a shortcut into a dictation).

#include <benchmark/benchmark.h>

#include <X11/keysym.h>

#include <QCoreApplication>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "base/timer_queue.h"
#include "base/user_defaults.h"
#include "diagnostics/logger.h"
#include "diagnostics/test_support/test_environment.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "platform/linux/test_support/x11_window_probe.h"
#include "platform/linux/x11_hotkey_event_tap.h"
#include "platform/linux/x11_window_hints.h"
#include "session/app_state.h"
#include "session/app_state_adapters.h"
#include "session/hotkey_manager.h"
#include "session/test_support/app_state_fakes.h"
#include "testing/temp_home.h"
#include "ui/indicator/recording_indicator_manager.h"
#include "ui/indicator/recording_indicator_panel.h"
#include "ui/indicator/recording_indicator_session.h"
#include "ui/onboarding/main_thread_timer.h"
#include "ui/shell/qt_main_executor.h"
#include "ui/test_support/qt_test_application.h"

namespace murmurel::recording_indicator_bench {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

class SessionView final : public RecordingIndicatorSession {
 public:
  explicit SessionView(const AppState*& app) : app_(app) {}
  DictationState state() const override { return app_ != nullptr ? app_->state() : DictationState::idle(); }
  bool isHandsFreeActive() const override { return false; }
  PowerMode currentPowerMode() const override { return PowerMode::defaultMode; }
  bool hasShownHandsFreeTip() const override { return true; }
  void setHasShownHandsFreeTip(bool) override {}
  std::int64_t handsFreeUsageCount() const override { return 0; }
  std::string handsFreeChordName() const override { return "Ctrl+Alt+Space"; }
  std::optional<double> capturedSeconds() const override { return 0.0; }
  void cancelFromIndicator() override {}

 private:
  const AppState*& app_;
};

template <typename Predicate>
bool pumpUntil(Predicate predicate) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

// The listener with its manager, on the display the benchmarks run on, with Control as
// the hold key.
struct HotkeyRig {
  explicit HotkeyRig(const char* display)
      : logger(Logger::Options{folder.path(), "/nonexistent-home", nullptr}, FileSystem::standard(),
               WallClock::instance(), TaskPool::shared()),
        defaults(FileSystem::standard(), WallClock::instance(), folder.path() / "defaults.json"),
        environment(testing::testEnvironment(logger, defaults, main)),
        tap(logger, {display}),
        hotkeys(environment, {&tap}) {
    defaults.set("hotkeyModifier", "control");
  }

  testing::TempDir folder;
  Logger logger;
  UserDefaults defaults;
  QtMainExecutor main;
  Environment environment;
  X11HotkeyEventTap tap;
  HotkeyManager hotkeys;
};

// The session with the recorder and the models standing in, its delays on the real
// clock, told the key path's signals as the application wires them.
struct SessionRig {
  explicit SessionRig(HotkeyRig& rig) : hotkeys(rig.hotkeys), scheduler(TaskPool::shared(), MonotonicClock::instance()) {
    AppState::Collaborators c;
    c.scheduler = &scheduler;
    c.audio = &audio;
    c.backend = &backend;
    c.diagnostics = &diagnostics;
    c.setRecordingActive = [this](bool active) { hotkeys.setRecordingActive(active); };
    c.afterHotkeyEvents = [this](std::function<void()> then) { hotkeys.afterEventsSoFar(std::move(then)); };
    c.changed = [this] {
      if (app && changed) changed(app->state());
    };
    app = std::make_unique<AppState>(rig.environment, std::move(c));
    app->setServiceReady(true);
    connectHotkeysToSession(hotkeys, *app);
  }
  ~SessionRig() { hotkeys.stop(); }

  bool idle() const { return app->state() == DictationState::idle() && !app->isHoldPending() && !app->isAdmitting(); }

  HotkeyManager& hotkeys;
  testing::Journal journal;
  testing::FakeSessionAudio audio{journal};
  testing::FakeSessionBackend backend{journal};
  testing::FakeSessionDiagnostics diagnostics{journal};
  ThreadSessionScheduler scheduler;
  std::function<void(const DictationState&)> changed;
  std::unique_ptr<AppState> app;
};

void BM_HotkeyToIndicatorMapped(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) {
    state.SkipWithError("run under scripts/with-desktop");
    return;
  }
  testing::ensureQtApplication();
  HotkeyRig rig(display);
  SessionRig session(rig);
  // The capsule follows the session's state, as the application's delegate has it.
  const AppState* watched = session.app.get();
  SessionView view(watched);
  const auto hints = X11WindowHints::open(display);
  TimerQueue timers(TaskPool::shared(), MonotonicClock::instance(), "com.murmurel.bench.indicator");
  TimerQueueMainThreadTimer timer(timers, rig.main);
  RecordingIndicatorPanelManager indicator(view, timer, hints.get());
  std::optional<DictationState> shown;
  session.changed = [&](const DictationState& now) {
    if (shown == now) return;
    shown = now;
    if (now.kind == DictationState::Kind::idle) {
      indicator.hide();
    } else {
      indicator.show(now);
    }
  };
  if (!rig.hotkeys.start()) {
    state.SkipWithError("the hotkey listener did not start");
    return;
  }
  auto visible = [&] { return indicator.panel() != nullptr && indicator.panel()->isVisible(); };
  testing::X11WindowProbe probe(display);
  // The panel exists from the first show on; one round makes it.
  probe.key(XK_Control_L, true);
  pumpUntil(visible);
  probe.key(XK_Control_L, false);
  pumpUntil([&] { return !visible() && session.idle(); });
  if (indicator.panel() == nullptr) {
    state.SkipWithError("the capsule never came");
    return;
  }
  const auto window = static_cast<unsigned long>(indicator.panel()->winId());
  probe.watchMaps(window);

  for (auto _ : state) {
    const auto pressed = std::chrono::steady_clock::now();
    probe.key(XK_Control_L, true);
    std::optional<SteadyTime> mapped;
    pumpUntil([&] {
      mapped = probe.waitForMap(window, std::chrono::milliseconds(0));
      return mapped.has_value();
    });
    state.PauseTiming();
    if (!mapped) {
      state.SkipWithError("the capsule never came on the display");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*mapped - pressed).count());
    probe.key(XK_Control_L, false);
    pumpUntil([&] { return !visible() && session.idle(); });
    state.ResumeTiming();
  }
  state.counters["hold_delay_ms"] =
      static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(AppState::kHoldConfirmDelay).count());
}
BENCHMARK(BM_HotkeyToIndicatorMapped)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_ShortcutKeyLateness(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr) {
    state.SkipWithError("run under scripts/with-desktop");
    return;
  }
  testing::ensureQtApplication();
  HotkeyRig rig(display);
  SessionRig session(rig);
  int dictations = 0;
  session.changed = [&](const DictationState& now) {
    if (now.kind == DictationState::Kind::recording) ++dictations;
  };
  // The signals' arrival on the main thread, beside the session's own handling.
  std::optional<SteadyTime> down;
  std::optional<SteadyTime> shortcut;
  bool up = false;
  auto sessionDown = rig.hotkeys.onHotkeyDown;
  auto sessionShortcut = rig.hotkeys.onHotkeyShortcut;
  auto sessionUp = rig.hotkeys.onHotkeyUp;
  rig.hotkeys.onHotkeyDown = [&](double pressTime) {
    down = std::chrono::steady_clock::now();
    sessionDown(pressTime);
  };
  rig.hotkeys.onHotkeyShortcut = [&] {
    shortcut = std::chrono::steady_clock::now();
    sessionShortcut();
  };
  rig.hotkeys.onHotkeyUp = [&] {
    up = true;
    sessionUp();
  };
  if (!rig.hotkeys.start()) {
    state.SkipWithError("the hotkey listener did not start");
    return;
  }
  testing::XTestTypist typist(display);
  const auto apart = std::chrono::milliseconds(state.range(0));
  std::vector<double> lateness;
  for (auto _ : state) {
    down.reset();
    shortcut.reset();
    up = false;
    typist.press(XK_Control_L);
    typist.press(XK_a, static_cast<unsigned>(apart.count()));
    typist.release(XK_a, 30);
    typist.release(XK_Control_L, 30);
    typist.flush();  // the server paces the keys while the main thread takes their signals
    if (!pumpUntil([&] { return up && session.idle(); }) || !down || !shortcut) {
      state.SkipWithError("the shortcut was not seen");
      break;
    }
    const double late = std::chrono::duration<double>(*shortcut - *down - apart).count();
    lateness.push_back(late * 1000.0);
    state.SetIterationTime(std::max(late, 0.0));
  }
  if (lateness.empty()) return;
  std::sort(lateness.begin(), lateness.end());
  state.counters["late_p50_ms"] = lateness[lateness.size() / 2];
  state.counters["late_p99_ms"] = lateness[std::min(lateness.size() - 1, lateness.size() * 99 / 100)];
  state.counters["late_max_ms"] = lateness.back();
  // Shortcuts the session took for a dictation (its state went to recording).
  state.counters["taken_for_dictation"] = dictations;
}
BENCHMARK(BM_ShortcutKeyLateness)
    ->Arg(30)
    ->Arg(150)
    ->Arg(300)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(100);

}  // namespace
}  // namespace murmurel::recording_indicator_bench
