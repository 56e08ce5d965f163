// From a processed result to its text in another application's field: the focused
// field and the character before its caret through AT-SPI, the clipboard saved and
// taken, Ctrl+V through XTest, and the field's application pasting. The fixed wait
// before the clipboard comes back is not counted. Needs the desktop of
// scripts/with-desktop (one command):
//   scripts/with-desktop build/default/bench/murmurel_benchmarks
//       --benchmark_filter='^BM_(ResultToTextInTheField|LeftContextOfTheFocusedField)/'

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>
#include <cstdlib>
#include <memory>
#include <string>

#include <QCoreApplication>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/main_executor.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "platform/linux/atspi_text_field_accessibility.h"
#include "platform/linux/x11_frontmost_application_source.h"
#include "platform/linux/x11_paste_keystroke.h"
#include "platform/linux/x11_synthetic_keyboard.h"
#include "session/keystroke_simulator.h"
#include "session/permission_checker.h"
#include "session/result_delivery.h"
#include "session/test_support/app_state_fakes.h"
#include "testing/temp_home.h"
#include "ui/shell/qt_clipboard.h"
#include "ui/test_support/desktop_child.h"
#include "ui/test_support/qt_test_application.h"

namespace murmurel::result_delivery_bench {
namespace {

// Permission checker for the keystroke simulator. It reports accessibility as trusted and event
// taps as possible, so those checks do not stop the paste; the microphone status is a default
// value.
class Trusted final : public PermissionCheckerProtocol {
 public:
  MicrophoneAuthorization microphoneAuthorizationStatus() override { return {}; }
  AccessibilityTrust accessibilityTrust(bool) override { return {true, ""}; }
  bool canCreateEventTap() override { return true; }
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

void BM_ResultToTextInTheField(benchmark::State& state) {
  // Both the X display and the AT-SPI bus are needed: XTest sends the keystroke and AT-SPI finds
  // the focused field.
  if (std::getenv("DISPLAY") == nullptr || std::getenv("AT_SPI_BUS_ADDRESS") == nullptr) {
    state.SkipWithError("run under scripts/with-desktop");
    return;
  }
  testing::ensureQtApplication();
  testing::TempDir logs;
  Logger logger(Logger::Options{logs.path(), "/nonexistent-home", nullptr}, FileSystem::standard(),
                WallClock::instance(), TaskPool::shared());
  FdReactor reactor;
  X11FrontmostApplicationSource frontmost(logger, reactor, {{}, std::chrono::milliseconds(1000)});
  AtspiTextFieldAccessibility accessibility(&frontmost);
  X11SyntheticKeyboard keyboard;
  X11PasteKeystroke paste(keyboard);
  QtClipboard clipboard;
  Trusted trusted;
  // The keystroke simulator schedules and posts through this manual clock, scheduler and executor.
  // Its delayed work therefore runs only when the loop advances them, and the fixed wait before
  // the clipboard comes back is left out of the time.
  ManualClock clock;
  testing::ManualSessionScheduler scheduler(clock);
  ManualMainExecutor main;
  KeystrokeSimulator keystrokes(logger, {&clipboard, &paste, &trusted, &scheduler, &main, nullptr, &clock});
  ResultDelivery::Collaborators c;
  c.keystrokes = &keystrokes;
  c.accessibility = &accessibility;
  c.clipboard = &clipboard;
  ResultDelivery delivery(logger, std::move(c));
  // Gives the delivery a two-format clipboard to save before it puts the result there.
  clipboard.setContents({{"text/plain", "the user's clipboard"}, {"text/html", "<i>the user's clipboard</i>"}});

  testing::DesktopChild field({MURMUREL_TEXT_FIELD_APP});
  // The child process prints "ready" once its field is up; until then no paste could land.
  if (!pumpUntil([&] { return field.said("ready"); })) {
    state.SkipWithError("the text field application did not come up");
    return;
  }
  // The field keeps its text across iterations, so the expected text grows with each one. After
  // three iterations it is "word word word", which tests the space added from the character before
  // the caret.
  std::string expected;
  std::vector<double> milliseconds;
  for (auto _ : state) {
    expected += expected.empty() ? "word" : " word";
    const auto start = std::chrono::steady_clock::now();
    delivery.applyResult({"word", "word", "en", true, false}, nullptr);
    // An iteration ends only when the field's whole text matches. A paste that is missing, doubled
    // or wrongly spaced never matches, and the run ends after 10 seconds.
    if (!pumpUntil([&] { return field.lastText() == expected; })) {
      state.SkipWithError("the text never reached the field");
      return;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    state.SetIterationTime(took.count());
    milliseconds.push_back(took.count() * 1000);
    // Fires the clipboard restore and runs what it posts to the main thread. This happens after
    // the time is taken, so it does not count, but it completes before the next paste.
    scheduler.advance(KeystrokeSimulator::kRestoreDelay);
    main.runPending();
  }
  // With 200 iterations, the median is the sorted value at index 100 and p90 is the one at index
  // 180.
  std::sort(milliseconds.begin(), milliseconds.end());
  state.counters["median_ms"] = milliseconds[milliseconds.size() / 2];
  state.counters["p90_ms"] = milliseconds[milliseconds.size() * 9 / 10];
  state.counters["max_ms"] = milliseconds.back();
}
BENCHMARK(BM_ResultToTextInTheField)->Iterations(200)->UseManualTime()->Unit(benchmark::kMillisecond);

// The accessibility part alone: the focused field, its caret and the character before.
void BM_LeftContextOfTheFocusedField(benchmark::State& state) {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("AT_SPI_BUS_ADDRESS") == nullptr) {
    state.SkipWithError("run under scripts/with-desktop");
    return;
  }
  testing::ensureQtApplication();
  testing::TempDir logs;
  Logger logger(Logger::Options{logs.path(), "/nonexistent-home", nullptr}, FileSystem::standard(),
                WallClock::instance(), TaskPool::shared());
  FdReactor reactor;
  X11FrontmostApplicationSource frontmost(logger, reactor, {{}, std::chrono::milliseconds(1000)});
  AtspiTextFieldAccessibility accessibility(&frontmost);
  // The field starts with "some text", so it has content next to the caret.
  testing::DesktopChild field({MURMUREL_TEXT_FIELD_APP, "--text", "some text"});
  if (!pumpUntil([&] { return field.said("ready"); })) {
    state.SkipWithError("the text field application did not come up");
    return;
  }
  for (auto _ : state) {
    // Each iteration repeats the whole lookup (focused field, then caret, then character), and
    // nothing is cached between iterations.
    const auto focused = accessibility.focusedTextField();
    const auto caret = focused ? focused->caretOffset() : std::nullopt;
    if (!caret) {
      state.SkipWithError("no focused field");
      return;
    }
    // Keeps the character lookup from being removed, since its result is otherwise unused.
    benchmark::DoNotOptimize(ResultDelivery::getCharBeforeCursor(*focused, *caret));
  }
}
BENCHMARK(BM_LeftContextOfTheFocusedField)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace murmurel::result_delivery_bench
