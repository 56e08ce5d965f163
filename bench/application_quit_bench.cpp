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
// BM_QuitDuringWorkerSpawn: SIGTERM as the launch's spawn of the worker begins (a
// preloaded library makes a file then, looked for every millisecond), 24
// launches: what the quit does with a worker whose spawn was under way.
// In both, the worker's posix_spawn is timed inside the application (a preloaded
// library notes when each call began and ended): `spawns` is how many ran,
// `spawn_median_ms`, `spawn_min_ms` and `spawn_max_ms` how long they took, and
// `spawn_at_ms` when they began (the median, after the start). `in_spawn` counts the
// signals that came while a spawn ran (its worker starts all the same),
// `in_spawn_shut_down` those whose worker the log then shows ended by the quit,
// `in_spawn_wait_ms` the longest time from such a signal to the end of its spawn, and
// `in_spawn_quit_ms` the longest of their quits; each of them is also told on standard
// error. `spawns_after_signal` counts spawns that began once the signal was sent, before
// the program had taken it.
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
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

// One posix_spawn of the worker, as the preloaded timer noted it (CLOCK_MONOTONIC, the
// steady clock's).
struct TimedSpawn {
  std::chrono::steady_clock::time_point began;
  std::chrono::steady_clock::time_point ended;
  int result = 0;
};

std::vector<TimedSpawn> readSpawnTimes(const fs::path& file) {
  std::vector<TimedSpawn> spawns;
  std::ifstream in(file);
  long long began = 0;
  long long ended = 0;
  int result = 0;
  while (in >> began >> ended >> result) {
    spawns.push_back({std::chrono::steady_clock::time_point(std::chrono::nanoseconds(began)),
                      std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ended)), result});
  }
  return spawns;
}

double millisecondsFrom(std::chrono::steady_clock::time_point from, std::chrono::steady_clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

// Milliseconds from `from` to the first entry of `log` named `message` (with `pid` when
// given); none when there is no such entry.
std::optional<double> millisecondsTo(const std::vector<nlohmann::json>& log, SystemTime from,
                                     const std::string& message, std::optional<std::int64_t> pid = std::nullopt) {
  for (const auto& entry : log) {
    if (entry.value("msg", "") != message) continue;
    if (pid && entry.value("pid", std::int64_t{-1}) != *pid) continue;
    const std::optional<SystemTime> at = parseIso8601Fractional(entry.value("ts", ""));
    if (at) return std::chrono::duration<double, std::milli>(*at - from).count();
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

// Launches quit by SIGTERM, one at a time, and what their logs and the worker's timed
// spawns show.
class LaunchQuits {
 public:
  using Instant = std::chrono::steady_clock::time_point;

  // `runRecordMs`: how much longer each write of the run record takes; `markSpawnBegun`:
  // whether the preloaded library makes spawnBegun() as a spawn of the worker begins.
  LaunchQuits(InstalledModels& models, std::int64_t runRecordMs, bool markSpawnBegun = false) : models_(models) {
    overrides_ = {{"LD_PRELOAD", MURMUREL_WORKER_SPAWN_TIMES_PRELOAD},
                  {"MURMUREL_WORKER_SPAWN_TIMES", spawnTimes_.string()}};
    if (markSpawnBegun) overrides_["MURMUREL_WORKER_SPAWN_BEGUN"] = spawnBegun_.string();
    if (runRecordMs > 0) {
      overrides_["LD_PRELOAD"] += std::string(" ") + MURMUREL_SLOW_RUN_RECORD_PRELOAD;
      overrides_["MURMUREL_SLOW_RUN_RECORD_MS"] = std::to_string(runRecordMs);
    }
  }

  // The file the preloaded library makes as a spawn of the worker begins.
  const fs::path& spawnBegun() const { return spawnBegun_; }

  // Starts Murmurel, has `awaitTheMoment` wait (told when it started), sends SIGTERM and
  // times the quit. False (and the benchmark's error) when the moment never came (it
  // says why) or the quit did not end cleanly.
  bool launchAndQuit(benchmark::State& state, const std::function<std::string(Instant started)>& awaitTheMoment) {
    state.PauseTiming();
    ++launch_;
    testing::Murmurel app(models_.installed, models_.configuration, overrides_);
    fs::remove(app.dataFolder() / "last_run.json");
    fs::remove(app.logFile());
    fs::remove(spawnTimes_);
    fs::remove(spawnBegun_);
    const Instant started = std::chrono::steady_clock::now();
    app.start();
    // The moment of the signal is what is measured against; the quit itself is timed.
    const std::string missed = awaitTheMoment(started);
    state.ResumeTiming();
    const SystemTime signalledOnTheWallClock = std::chrono::system_clock::now();
    const Instant signalled = std::chrono::steady_clock::now();
    app.process().signal(SIGTERM);
    const int status = app.process().wait();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
    state.SetIterationTime(took);
    if (!missed.empty()) {
      state.SkipWithError(missed.c_str());
      return false;
    }
    quits_.push_back(took * 1000);
    std::optional<TimedSpawn> underWay;
    for (const TimedSpawn& spawn : readSpawnTimes(spawnTimes_)) {
      if (spawn.result != 0) continue;
      spawnMs_.push_back(millisecondsFrom(spawn.began, spawn.ended));
      spawnAtMs_.push_back(millisecondsFrom(started, spawn.began));
      if (spawn.began > signalled) ++spawnsAfterSignal_;
      if (spawn.began <= signalled && signalled <= spawn.ended) underWay = spawn;
    }
    // A signal that came before the program could take it ends the process by the
    // signal, with nothing of the run recorded: sound, and counted.
    if (WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) {
      ++endedBySignal_;
      return true;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError(("the quit did not end cleanly, wait status " + std::to_string(status)).c_str());
      return false;
    }
    const std::vector<nlohmann::json> log = app.log();
    if (!testing::startsAfterTheQuitBegan(log).empty()) ++lateStarts_;
    if (!testing::workersStartedAfterTheQuitLine(log).empty()) ++workersAfterTheQuitLine_;
    if (std::any_of(log.begin(), log.end(), [](const nlohmann::json& entry) {
          return entry.value("msg", "") == "native_worker_process_start_refused";
        })) {
      ++spawnsRefused_;
    }
    if (underWay) tellSignalDuringSpawn(*underWay, log, started, signalled, signalledOnTheWallClock, took * 1000);
    return true;
  }

  void report(benchmark::State& state) {
    const auto median = [](std::vector<double> values) {
      std::sort(values.begin(), values.end());
      return values.empty() ? 0 : values[values.size() / 2];
    };
    const auto most = [](const std::vector<double>& values) {
      return values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    };
    const auto least = [](const std::vector<double>& values) {
      return values.empty() ? 0 : *std::min_element(values.begin(), values.end());
    };
    state.counters["load1"] = loadAverage();
    state.counters["median_ms"] = median(quits_);
    state.counters["max_ms"] = most(quits_);
    state.counters["late_starts"] = lateStarts_;
    state.counters["workers_after_quit_line"] = workersAfterTheQuitLine_;
    state.counters["spawns_refused"] = spawnsRefused_;
    state.counters["ended_by_signal"] = endedBySignal_;
    state.counters["spawns"] = static_cast<double>(spawnMs_.size());
    state.counters["spawn_median_ms"] = median(spawnMs_);
    state.counters["spawn_min_ms"] = least(spawnMs_);
    state.counters["spawn_max_ms"] = most(spawnMs_);
    state.counters["spawn_at_ms"] = median(spawnAtMs_);
    state.counters["spawns_after_signal"] = spawnsAfterSignal_;
    state.counters["in_spawn"] = inSpawn_;
    state.counters["in_spawn_shut_down"] = inSpawnShutDown_;
    state.counters["in_spawn_wait_ms"] = inSpawnWaitMs_;
    state.counters["in_spawn_quit_ms"] = inSpawnQuitMs_;
  }

 private:
  // Counts a signal that came while a spawn of the worker ran, and tells what the quit
  // did with the worker it started.
  void tellSignalDuringSpawn(const TimedSpawn& spawn, const std::vector<nlohmann::json>& log, Instant started,
                             Instant signalled, SystemTime signalledOnTheWallClock, double quitMs) {
    ++inSpawn_;
    inSpawnWaitMs_ = std::max(inSpawnWaitMs_, millisecondsFrom(signalled, spawn.ended));
    inSpawnQuitMs_ = std::max(inSpawnQuitMs_, quitMs);
    std::optional<std::int64_t> pid;
    for (const auto& entry : log) {
      if (entry.value("msg", "") == "native_worker_process_started") pid = entry.value("pid", std::int64_t{-1});
    }
    const std::optional<double> toEnd =
        pid ? millisecondsTo(log, signalledOnTheWallClock, "native_worker_process_ended", pid) : std::nullopt;
    const std::optional<double> toShutdown =
        millisecondsTo(log, signalledOnTheWallClock, "native_runtime_shutdown_complete");
    if (toEnd) ++inSpawnShutDown_;
    const auto shown = [](std::optional<double> ms) {
      char text[32] = "never";
      if (ms) std::snprintf(text, sizeof text, "%.1f ms", *ms);
      return std::string(text);
    };
    std::fprintf(stderr,
                 "launch %d: SIGTERM %.0f ms after the start, %.2f ms into a %.2f ms spawn of the worker (logged "
                 "%s the quit's line); the worker's end %s and the runtime's shutdown %s after the signal; "
                 "the quit %.1f ms\n",
                 launch_, millisecondsFrom(started, signalled), millisecondsFrom(spawn.began, signalled),
                 millisecondsFrom(spawn.began, spawn.ended),
                 testing::workersStartedAfterTheQuitLine(log).empty() ? "before" : "after", shown(toEnd).c_str(),
                 shown(toShutdown).c_str(), quitMs);
  }

  InstalledModels& models_;
  const fs::path spawnTimes_ = models_.root.path() / "worker-spawn-times";
  const fs::path spawnBegun_ = models_.root.path() / "worker-spawn-begun";
  std::map<std::string, std::string> overrides_;
  int launch_ = 0;
  std::vector<double> quits_;
  int lateStarts_ = 0;
  int workersAfterTheQuitLine_ = 0;
  int spawnsRefused_ = 0;
  int endedBySignal_ = 0;
  std::vector<double> spawnMs_;
  std::vector<double> spawnAtMs_;
  int spawnsAfterSignal_ = 0;
  int inSpawn_ = 0;
  int inSpawnShutDown_ = 0;
  double inSpawnWaitMs_ = 0;
  double inSpawnQuitMs_ = 0;
};

void BM_QuitDuringLaunch(benchmark::State& state) {
  if (const std::string reason = unavailableReason(); !reason.empty()) {
    state.SkipWithError(reason.c_str());
    return;
  }
  const std::chrono::milliseconds first{state.range(0)};
  const std::chrono::milliseconds last{state.range(1)};
  LaunchQuits quits(installedModels(), state.range(2));
  const auto launches = static_cast<int>(state.max_iterations);
  int launch = 0;
  for (auto _ : state) {
    const std::chrono::milliseconds delay = first + (last - first) * (launch % launches) / std::max(1, launches - 1);
    ++launch;
    if (!quits.launchAndQuit(state, [&](LaunchQuits::Instant started) {
          std::this_thread::sleep_until(started + delay);
          return std::string();
        })) {
      break;
    }
  }
  quits.report(state);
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

void BM_QuitDuringWorkerSpawn(benchmark::State& state) {
  if (const std::string reason = unavailableReason(); !reason.empty()) {
    state.SkipWithError(reason.c_str());
    return;
  }
  LaunchQuits quits(installedModels(), 0, true);
  for (auto _ : state) {
    if (!quits.launchAndQuit(state, [&](LaunchQuits::Instant) {
          // Looked at every millisecond: most spawns take longer than that.
          const bool begun = testing::waitUntil([&] { return fs::exists(quits.spawnBegun()); }, kPatience);
          return std::string(begun ? "" : "the launch never spawned the worker");
        })) {
      break;
    }
  }
  quits.report(state);
}
BENCHMARK(BM_QuitDuringWorkerSpawn)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(kLaunchQuits);

}  // namespace
}  // namespace murmurel::application_quit_bench
