// The application's quit, from the SIGTERM a desktop's session end (or "Quit") sends to
// the end of the process, for the test build on the desktop of scripts/with-desktop:
//   scripts/with-desktop build/default/bench/murmurel_benchmarks --benchmark_filter='^BM_Quit'
//
// BM_QuitAtReady/0: the models installed and ready, nothing else done.
// BM_QuitAtReady/1: the same while four other programs keep the disk busy writing (2 GB
// each, over and over, into $TMPDIR): what a machine building software or copying files
// is like. A sync to the disk then waits for seconds.
// BM_QuitAfterDictation: right after a dictation into another application's text field,
// pasted and kept in the history (the clipboard's restore and the learner still pending:
// the quit first lets the rest of the restore delay pass, so that the target could still
// fetch the text).
// BM_QuitWithOpenerRunning: while a program the application started to open something
// still runs (the desktop's opener waiting for the application it started; here a
// stand-in for xdg-open that never ends, started by the settings' "Open Logs Folder").
// BM_QuitDuringLaunch/from_ms:100/to_ms:3000/run_record_ms:0: during the launch, SIGTERM
// at moments spread evenly from 100 to 3000 ms after the start, one per iteration (the
// bootstrap, the inspection, the worker's start, and ready on a fast machine); /to_ms:400
// keeps to the first moments, before the models are active here. /to_ms:700/
// run_record_ms:400 is a slow disk for the run record: each of its writes takes 400 ms
// longer (a library preloaded into the application delays the rename), so the quit's
// first steps take long while the launch goes on; 32 launches. `max_ms` and `median_ms`
// are over its quits; `late_starts` counts the quits after which the log shows a runtime
// initialized once the signal was taken, or a worker started once the runtime's
// shutdown had completed (none is right), `workers_after_quit_line` those whose log
// shows a worker process started after the termination line (its spawn looked at the
// quit before the signal came; the main thread logged the quit while it started),
// `spawns_refused` those in which the spawn of a worker was refused (the quit came after
// the runtime's own last look), and `ended_by_signal` the signals that came before the
// program could take them.
//
// Every iteration starts Murmurel on the same installed models and a log of its own;
// only the quit is timed. `load1` is the machine's load average over the last minute when
// the run ended: the quit waits for the worker process and the disk, which a loaded
// machine slows. `to_shutdown_ms` is the longest time, over the iterations, from the
// microphone torn down to the worker's shutdown begun (both in the log): everything the
// quit does before it asks the worker to stop.

#include <benchmark/benchmark.h>

#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/iso8601.h"
#include "platform/linux/atspi_text_field_accessibility.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "murmurel_process.h"
#include "testing/held_program.h"
#include "testing/temp_home.h"
#include "testing/testdata.h"
#include "testing/wait_until.h"
#include "ui/test_support/desktop_child.h"
#include "worker/engines/vad_test_audio.h"

namespace murmurel::application_quit_bench {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kPatience = 90s;

double loadAverage() {
  std::ifstream in("/proc/loadavg");
  double load = 0;
  in >> load;
  return load;
}

// The model host and a home with the models installed, made once for every benchmark.
struct InstalledModels {
  testing::TempDir root;
  testing::ModelHost host;
  fs::path configuration;
  fs::path installed;
  std::string failure;

  InstalledModels() : configuration(root.path() / "test-build.json"), installed(root.path() / "installed") {
    host.writeConfiguration(root.path());
    testing::Murmurel app(installed, configuration);
    app.start();
    if (!testing::waitUntil([&] { return !app.entries("Native runtime ready").empty(); }, kPatience)) {
      failure = "the models never became ready:\n" + app.logText();
    }
    app.process().signal(SIGTERM);
    app.process().wait();
  }
};

InstalledModels& installedModels() {
  static InstalledModels models;
  return models;
}

// Why the desktop cannot run the benchmark; empty when it can.
std::string unavailableReason() {
  if (std::getenv("DISPLAY") == nullptr || std::getenv("MURMUREL_TEST_PIPE_SOURCE") == nullptr) {
    return "needs the test desktop: run it inside scripts/with-desktop";
  }
  return installedModels().failure;
}

// Starts Murmurel on the installed models with a run record and a log of its own, and
// waits until it is ready.
std::unique_ptr<testing::Murmurel> startReady(benchmark::State& state,
                                              std::map<std::string, std::string> overrides = {}) {
  InstalledModels& models = installedModels();
  auto app = std::make_unique<testing::Murmurel>(models.installed, models.configuration, std::move(overrides));
  fs::remove(app->dataFolder() / "last_run.json");
  fs::remove(app->logFile());
  app->start();
  if (!testing::waitUntil([&] { return !app->entries("Native runtime ready").empty(); }, kPatience)) {
    state.SkipWithError("never ready");
    return nullptr;
  }
  return app;
}

// Other programs writing to the disk, over and over, until this goes.
class BusyDisk {
 public:
  explicit BusyDisk(int writers) {
    for (int i = 0; i < writers; ++i) {
      const fs::path file = folder_.path() / ("busy-" + std::to_string(i));
      threads_.emplace_back([file](std::stop_token stop) {
        while (!stop.stop_requested()) {
          testing::ChildProcess writer({"dd", "if=/dev/zero", "of=" + file.string(), "bs=1M", "count=2000",
                                        "conv=notrunc", "status=none"});
          std::stop_callback end(stop, [&writer] { writer.signal(SIGKILL); });
          writer.wait();
        }
      });
    }
  }

 private:
  testing::TempDir folder_;
  std::vector<std::jthread> threads_;  // stopped and joined before the folder goes
};

// Milliseconds from the first entry named `from` to the first named `to` after it; none
// when either is missing.
std::optional<double> millisecondsBetween(const std::vector<nlohmann::json>& log, const std::string& from,
                                          const std::string& to) {
  std::optional<SystemTime> start;
  for (const auto& entry : log) {
    const std::string message = entry.value("msg", "");
    const std::optional<SystemTime> at = parseIso8601Fractional(entry.value("ts", ""));
    if (!at) continue;
    if (!start && message == from) start = at;
    if (start && message == to) return std::chrono::duration<double, std::milli>(*at - *start).count();
  }
  return std::nullopt;
}

// SIGTERM to the end of the process; false (and the benchmark's error) when it did not
// end cleanly.
bool timeQuit(benchmark::State& state, testing::Murmurel& app) {
  const auto started = std::chrono::steady_clock::now();
  app.process().signal(SIGTERM);
  const int status = app.process().wait();
  state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count());
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0 && app.entries("run_marked_clean_exit").size() == 1) return true;
  state.SkipWithError(("the quit did not end cleanly, wait status " + std::to_string(status)).c_str());
  return false;
}

void BM_QuitAtReady(benchmark::State& state) {
  if (const std::string reason = unavailableReason(); !reason.empty()) {
    state.SkipWithError(reason.c_str());
    return;
  }
  std::optional<BusyDisk> busyDisk;
  if (state.range(0) != 0) busyDisk.emplace(4);
  double toShutdown = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::unique_ptr<testing::Murmurel> app = startReady(state);
    state.ResumeTiming();
    if (!app || !timeQuit(state, *app)) break;
    toShutdown = std::max(toShutdown, millisecondsBetween(app->log(), "AudioUnit torn down",
                                                          "native_runtime_shutting_down").value_or(0));
  }
  state.counters["load1"] = loadAverage();
  state.counters["to_shutdown_ms"] = toShutdown;
}
BENCHMARK(BM_QuitAtReady)->ArgName("busy_disk")->Arg(0)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_QuitAfterDictation(benchmark::State& state) {
  if (const std::string reason = unavailableReason(); !reason.empty()) {
    state.SkipWithError(reason.c_str());
    return;
  }
  const std::optional<fs::path> speech = testing::testdataFile("jfk.wav");
  if (!speech) {
    state.SkipWithError("jfk.wav not found under MURMUREL_TESTDATA_DIR");
    return;
  }
  const std::vector<float> samples = testing::readPcm16MonoWav(*speech);
  testing::XTestTypist typist(std::getenv("DISPLAY"));
  AtspiTextFieldAccessibility accessibility;
  for (auto _ : state) {
    state.PauseTiming();
    testing::DesktopChild field({MURMUREL_TEXT_FIELD_APP, "--text", "Notes:"});
    const std::unique_ptr<testing::Murmurel> app = startReady(state);
    // The paste goes where the focus is: the field, once the accessibility bus knows.
    const bool focused = app && testing::waitUntil(
                                    [&] {
                                      if (!field.said("ready")) return false;
                                      const auto focusedField = accessibility.focusedTextField();
                                      return focusedField && focusedField->processId() == field.pid();
                                    },
                                    kPatience);
    if (!focused) {
      if (app) state.SkipWithError("the text field never had the focus");
      break;
    }
    if (!testing::waitUntil([&] { return !app->entries("HotkeyManager started successfully").empty(); }, kPatience)) {
      state.SkipWithError("the hotkey never listened");
      break;
    }
    // The hold key the first launch chose for the keyboard here.
    std::ifstream defaultsFile(app->home() / ".config/MURMUREL/defaults.json");
    const std::string modifier = nlohmann::json::parse(defaultsFile).value("hotkeyModifier", "fn");
    const unsigned long key = modifier == "fn" ? XK_Super_L : modifier == "option" ? XK_Alt_L : XK_Control_L;
    typist.press(key);
    typist.sync();
    const bool recording = testing::waitUntil([&] { return !app->entries("Recording started").empty(); }, kPatience);
    if (recording) testing::feedPipeSource(samples);
    const bool counted = recording && testing::waitUntil([&] { return !app->entries("Session started").empty(); },
                                                         kPatience);
    typist.release(key);
    typist.sync();
    const fs::path history = app->dataFolder() / "history.json";
    if (!counted) {
      state.SkipWithError(("the hold never counted as a dictation:\n" + app->logText()).c_str());
      break;
    }
    if (!testing::waitUntil([&] { return field.lastText().value_or("").starts_with("Notes: Heard "); },
                                        kPatience) ||
        !testing::waitUntil([&] { return fs::exists(history); }, kPatience)) {
      state.SkipWithError(("the dictation did not reach the field: " + field.output()).c_str());
      break;
    }
    state.ResumeTiming();
    if (!timeQuit(state, *app)) break;
  }
  state.counters["load1"] = loadAverage();
}
BENCHMARK(BM_QuitAfterDictation)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

void BM_QuitWithOpenerRunning(benchmark::State& state) {
  if (const std::string reason = unavailableReason(); !reason.empty()) {
    state.SkipWithError(reason.c_str());
    return;
  }
  const testing::TempDir programs;
  testing::HeldProgram opener(programs.path() / "xdg-open");
  for (auto _ : state) {
    state.PauseTiming();
    const std::size_t openersBefore = opener.started().size();
    const std::unique_ptr<testing::Murmurel> app =
        startReady(state, {{"PATH", programs.path().string() + ":" + std::getenv("PATH")},
                           {"MURMUREL_TEST_PRESS_SETTINGS_BUTTON", "Open Logs Folder"}});
    if (!app || !testing::waitUntil([&] { return opener.started().size() > openersBefore; }, kPatience)) {
      if (app) state.SkipWithError("the opener never started");
      break;
    }
    state.ResumeTiming();
    if (!timeQuit(state, *app)) break;
    state.PauseTiming();
    opener.killAll();
    state.ResumeTiming();
  }
  state.counters["load1"] = loadAverage();
}
BENCHMARK(BM_QuitWithOpenerRunning)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

constexpr int kLaunchQuits = 24;
constexpr int kSlowDiskLaunchQuits = 32;

void BM_QuitDuringLaunch(benchmark::State& state) {
  if (const std::string reason = unavailableReason(); !reason.empty()) {
    state.SkipWithError(reason.c_str());
    return;
  }
  InstalledModels& models = installedModels();
  const std::chrono::milliseconds first{state.range(0)};
  const std::chrono::milliseconds last{state.range(1)};
  std::map<std::string, std::string> overrides;
  if (const std::int64_t runRecordMs = state.range(2); runRecordMs > 0) {
    overrides = {{"LD_PRELOAD", MURMUREL_SLOW_RUN_RECORD_PRELOAD},
                 {"MURMUREL_SLOW_RUN_RECORD_MS", std::to_string(runRecordMs)}};
  }
  const auto launches = static_cast<int>(state.max_iterations);
  std::vector<double> quits;
  int lateStarts = 0;
  int workersAfterTheQuitLine = 0;
  int spawnsRefused = 0;
  int endedBySignal = 0;
  int launch = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const std::chrono::milliseconds delay = first + (last - first) * (launch % launches) / std::max(1, launches - 1);
    ++launch;
    testing::Murmurel app(models.installed, models.configuration, overrides);
    fs::remove(app.dataFolder() / "last_run.json");
    fs::remove(app.logFile());
    const auto started = std::chrono::steady_clock::now();
    app.start();
    // The moment of the signal is what is measured against; the quit itself is timed.
    std::this_thread::sleep_until(started + delay);
    state.ResumeTiming();
    const auto signalled = std::chrono::steady_clock::now();
    app.process().signal(SIGTERM);
    const int status = app.process().wait();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    state.SetIterationTime(took);
    quits.push_back(took * 1000);
    // A signal that came before the program could take it ends the process by the
    // signal, with nothing of the run recorded: sound, and counted.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) {
      ++endedBySignal;
      continue;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(("the quit did not end cleanly, wait status " + std::to_string(status)).c_str());
      break;
    }
    const std::vector<nlohmann::json> log = app.log();
    if (!testing::startsAfterTheQuitBegan(log).empty()) ++lateStarts;
    if (!testing::workersStartedAfterTheQuitLine(log).empty()) ++workersAfterTheQuitLine;
    if (std::any_of(log.begin(), log.end(), [](const nlohmann::json& entry) {
          return entry.value("msg", "") == "native_worker_process_start_refused";
        })) {
      ++spawnsRefused;
    }
  }
  std::sort(quits.begin(), quits.end());
  state.counters["load1"] = loadAverage();
  state.counters["median_ms"] = quits.empty() ? 0 : quits[quits.size() / 2];
  state.counters["max_ms"] = quits.empty() ? 0 : quits.back();
  state.counters["late_starts"] = lateStarts;
  state.counters["workers_after_quit_line"] = workersAfterTheQuitLine;
  state.counters["spawns_refused"] = spawnsRefused;
  state.counters["ended_by_signal"] = endedBySignal;
}
BENCHMARK(BM_QuitDuringLaunch)
    ->ArgNames({"from_ms", "to_ms", "run_record_ms"})
    ->Args({100, 3000, 0})
    ->Args({100, 400, 0})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kLaunchQuits);
BENCHMARK(BM_QuitDuringLaunch)
    ->ArgNames({"from_ms", "to_ms", "run_record_ms"})
    ->Args({100, 700, 400})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(kSlowDiskLaunchQuits);

}  // namespace
}  // namespace murmurel::application_quit_bench
