// The application's quit, from the SIGTERM a desktop's session end (or "Quit") sends to
// the end of the process, for the test build on the desktop of scripts/with-desktop:
//   scripts/with-desktop build/default/bench/murmurel_benchmarks --benchmark_filter='^BM_Quit'
//
// BM_QuitAtReady: the models installed and ready, nothing else done.
// BM_QuitAfterDictation: right after a dictation into another application's text field,
// pasted and kept in the history (the clipboard's restore and the learner still pending).
//
// Every iteration starts Murmurel on the same installed models and a log of its own;
// only the quit is timed. `load1` is the machine's load average over the last minute when
// the run ended: the quit waits for the worker process and the disk, which a loaded
// machine slows.

#include <benchmark/benchmark.h>

#include <X11/keysym.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/linux/atspi_text_field_accessibility.h"
#include "platform/linux/test_support/x11_test_display.h"
#include "test_support/murmurel_process.h"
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
std::unique_ptr<testing::Murmurel> startReady(benchmark::State& state) {
  InstalledModels& models = installedModels();
  auto app = std::make_unique<testing::Murmurel>(models.installed, models.configuration);
  fs::remove(app->dataFolder() / "last_run.json");
  fs::remove(app->logFile());
  app->start();
  if (!testing::waitUntil([&] { return !app->entries("Native runtime ready").empty(); }, kPatience)) {
    state.SkipWithError("never ready");
    return nullptr;
  }
  return app;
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
  for (auto _ : state) {
    state.PauseTiming();
    const std::unique_ptr<testing::Murmurel> app = startReady(state);
    state.ResumeTiming();
    if (!app || !timeQuit(state, *app)) break;
  }
  state.counters["load1"] = loadAverage();
}
BENCHMARK(BM_QuitAtReady)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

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

}  // namespace
}  // namespace murmurel::application_quit_bench
