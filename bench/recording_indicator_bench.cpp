// From the hotkey's press to the recording capsule on the display: the key pressed
// through XTest, the hotkey listener's raw event, the decision posted to the main
// thread, the capsule shown, and the map the X server reports to another client. Needs
// the desktop of scripts/with-desktop (one command):
//   scripts/with-desktop build/default/bench/murmurel_benchmarks
//       --benchmark_filter='^BM_HotkeyToIndicatorMapped' --benchmark_repetitions=20

#include <benchmark/benchmark.h>

#include <X11/keysym.h>

#include <QCoreApplication>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "base/timer_queue.h"
#include "base/user_defaults.h"
#include "diagnostics/logger.h"
#include "diagnostics/test_support/test_environment.h"
#include "platform/linux/test_support/x11_window_probe.h"
#include "platform/linux/x11_hotkey_event_tap.h"
#include "platform/linux/x11_window_hints.h"
#include "session/hotkey_manager.h"
#include "testing/temp_home.h"
#include "ui/indicator/recording_indicator_manager.h"
#include "ui/indicator/recording_indicator_panel.h"
#include "ui/indicator/recording_indicator_session.h"
#include "ui/onboarding/main_thread_timer.h"
#include "ui/shell/qt_main_executor.h"
#include "ui/test_support/qt_test_application.h"

namespace murmurel::recording_indicator_bench {
namespace {

// A session stub for the indicator: `current` is the only state that changes, and the hotkey
// callbacks below set it. Every other answer is fixed: hands-free is off, its tip counts as
// already shown, the usage count is zero, captured time is zero and cancelling does nothing.
class QuietSession final : public RecordingIndicatorSession {
 public:
  DictationState state() const override { return current; }
  bool isHandsFreeActive() const override { return false; }
  PowerMode currentPowerMode() const override { return PowerMode::defaultMode; }
  bool hasShownHandsFreeTip() const override { return true; }
  void setHasShownHandsFreeTip(bool) override {}
  std::int64_t handsFreeUsageCount() const override { return 0; }
  std::string handsFreeChordName() const override { return "Ctrl+Alt+Space"; }
  std::optional<double> capturedSeconds() const override { return 0.0; }
  void cancelFromIndicator() override {}
  DictationState current;
};

// Checks the predicate before each pass, so a condition that already holds costs no event
// processing. Between checks it runs Qt events for at most 1 ms. It returns false once 10 seconds
// have gone by without the predicate holding.
template <typename Predicate>
bool pumpUntil(Predicate predicate) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
  }
  return true;
}

void BM_HotkeyToIndicatorMapped(benchmark::State& state) {
  const char* display = std::getenv("DISPLAY");
  // The key presses, the hotkey listener and the map probe all need an X display.
  if (display == nullptr) {
    state.SkipWithError("run under scripts/with-desktop");
    return;
  }
  testing::ensureQtApplication();
  testing::TempDir folder;
  Logger logger(Logger::Options{folder.path(), "/nonexistent-home", nullptr}, FileSystem::standard(),
                WallClock::instance(), TaskPool::shared());
  UserDefaults defaults(FileSystem::standard(), WallClock::instance(), folder.path() / "defaults.json");
  // Makes Control the hotkey modifier, which the XK_Control_L presses and releases below rely on.
  defaults.set("hotkeyModifier", "control");
  QtMainExecutor main;
  const Environment environment = testing::testEnvironment(logger, defaults, main);

  QuietSession session;
  const auto hints = X11WindowHints::open(display);
  TimerQueue timers(TaskPool::shared(), MonotonicClock::instance(), "com.murmurel.bench.indicator");
  TimerQueueMainThreadTimer timer(timers, main);
  RecordingIndicatorPanelManager indicator(session, timer, hints.get());
  X11HotkeyEventTap tap(logger, {display});
  HotkeyManager hotkeys(environment, {&tap});
  // The session state is set before show and hide, so the session and the panel agree while the
  // panel is updated.
  hotkeys.onHotkeyDown = [&](double) {
    session.current = DictationState::recording();
    indicator.show(session.current);
  };
  hotkeys.onHotkeyUp = [&] {
    session.current = DictationState::idle();
    indicator.hide();
  };
  if (!hotkeys.start()) {
    state.SkipWithError("the hotkey listener did not start");
    return;
  }
  testing::X11WindowProbe probe(display);
  // The panel exists from the first show on; one round makes it.
  probe.key(XK_Control_L, true);
  pumpUntil([&] { return indicator.panel() != nullptr && indicator.panel()->isVisible(); });
  probe.key(XK_Control_L, false);
  pumpUntil([&] { return !indicator.panel()->isVisible(); });
  const auto window = static_cast<unsigned long>(indicator.panel()->winId());
  // Starts watching before the first timed press, so no map event is missed.
  probe.watchMaps(window);

  // Manual time: each iteration's figure is the X server's map time minus the steady-clock time
  // just before the press.
  for (auto _ : state) {
    const auto pressed = std::chrono::steady_clock::now();
    probe.key(XK_Control_L, true);
    std::optional<std::chrono::steady_clock::time_point> mapped;
    pumpUntil([&] {
      // A zero timeout makes this a poll, so the Qt loop that shows the panel keeps running
      // between checks.
      mapped = probe.waitForMap(window, std::chrono::milliseconds(0));
      return mapped.has_value();
    });
    // The release and the wait for the capsule to hide happen while timing is paused, and every
    // iteration starts with the capsule hidden.
    state.PauseTiming();
    if (!mapped) {
      state.SkipWithError("the capsule never came on the display");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(*mapped - pressed).count());
    probe.key(XK_Control_L, false);
    pumpUntil([&] { return !indicator.panel()->isVisible(); });
    state.ResumeTiming();
  }
  hotkeys.stop();
}
// One iteration per run; the command line sets the number of repetitions.
BENCHMARK(BM_HotkeyToIndicatorMapped)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace murmurel::recording_indicator_bench
