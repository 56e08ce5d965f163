/*
 * Assembles the whole application against a test desktop. A PulseAudio test server's pipe source
 * serves as the microphone, an XTest typist works the display, and the logger and settings live in
 * the rig's home, with clocks the tests advance by hand. start, relaunch and stop drive the
 * assembly; relaunch rebuilds it from saved parts over the same environment, logger and home. The
 * log checks flush the logger, then read app.log.
 */
#include "application/test_support/dictation_road_rig.h"

#include <signal.h>

#include <fstream>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/file_system.h"
#include "base/task_pool.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "session/app_state.h"
#include "session/keystroke_simulator.h"
#include "testing/testdata.h"
#include "worker/engines/vad_test_audio.h"

namespace murmurel::testing {

using namespace std::chrono_literals;

std::optional<std::string> DictationRoadRig::unavailableReason() {
  // A reason from the Pulse server comes before a missing recording.
  if (auto reason = PulseTestServer::unavailableReason()) return reason;
  if (!testdataFile("jfk.wav")) return "jfk.wav not found under MURMUREL_TESTDATA_DIR";
  return std::nullopt;
}

DictationRoadRig::DictationRoadRig(Options options)
    : options_(std::move(options)),
      // Before strayHome_ takes the process's variables over.
      variables_(processEnvironmentVariables()) {
  // Checked before anything is built, so a missing main thread leaves nothing to tear down.
  if (options_.main == nullptr) throw std::invalid_argument("DictationRoadRig needs a main thread");
  speech_ = readPcm16MonoWav(*testdataFile("jfk.wav"));
  ::signal(SIGPIPE, SIG_IGN);

  // ---- The environment: the rig's home, its clocks, a log and settings there ----
  FileSystem& fileSystem = options_.fileSystem != nullptr ? *options_.fileSystem : FileSystem::standard();
  // The paths come from the copied variables, so the log, settings and model store all sit under
  // the rig's home.
  paths_ = AppPaths::from(variables_);
  Logger::Options log;
  log.logFolder = paths_.supportLogFolder;
  log.homePath = paths_.home.string();
  log.maxFileSize = 64u * 1024u * 1024u;  // the whole road in one file
  logger_ = std::make_unique<Logger>(std::move(log), fileSystem, wallClock_, TaskPool::shared());
  defaults_ = std::make_unique<UserDefaults>(fileSystem, wallClock_, paths_.configFolder / "defaults.json");
  environment_ = std::make_unique<Environment>(Environment{fileSystem, wallClock_, monotonicClock_, continuousClock_,
                                                           *logger_, *defaults_, *options_.main,
                                                           TaskPool::shared(), paths_, variables_});

  // ---- The desktop: a 16 kHz pipe source as the microphone, the user at the keys ----
  pulse_ = std::make_unique<PulseTestServer>();
  source_ = pulse_->addPipeSource("speech", 16000);
  // Made the default source of the test server, whose address is passed to the assembly below.
  pulse_->setDefaultSource(source_.name);
  typist_ = std::make_unique<XTestTypist>(options_.display);

  ApplicationAssembly::Parts parts;
  // With a catalog, models are installed into an emptied store. Without one, the rig's own
  // lifecycle_ stands in, and start initializes the native runtime itself.
  if (options_.modelCatalog) {
    // An empty store for the lifecycle to install into.
    std::filesystem::remove_all(paths_.appSupportFolder / "LocalModelsV1");
    parts.modelCatalog = *options_.modelCatalog;
    parts.modelDownloads = options_.modelDownloads;
    parts.afterModelFullHash = options_.afterModelFullHash;
  } else {
    parts.modelLifecycle = &lifecycle_;
  }
  // The caller's clipboard when given, else one the rig owns.
  parts.clipboard = options_.clipboard != nullptr ? options_.clipboard : &ownClipboard_;
  parts.permissions = &permissions_;
  parts.worker = NativeWorkerProcessOptions{MURMUREL_DETERMINISTIC_WORKER, {}, 2000ms};
  parts.displayName = options_.display;
  parts.pulseServer = pulse_->address();
  parts.localeId = "en_US";
  // Copied before the move, so reassemble can build another assembly from the same parts.
  parts_ = parts;
  assembly_ = std::make_unique<ApplicationAssembly>(*environment_, std::move(parts));
}

DictationRoadRig::~DictationRoadRig() { stop(); }

bool DictationRoadRig::start() {
  // Only without a catalog: the runtime is initialized from the rig's configuration file before
  // the assembly starts.
  if (!options_.modelCatalog) assembly_->nativeRuntime().initialize({}, files_.configuration);
  return assembly_->start();
}

bool DictationRoadRig::relaunch() {
  reassemble();
  return start();
}

void DictationRoadRig::reassemble() {
  // The old assembly is stopped and destroyed before the new one is made, so the two never exist
  // side by side.
  assembly_->stop();
  assembly_.reset();
  assembly_ = std::make_unique<ApplicationAssembly>(*environment_, parts_);
}

void DictationRoadRig::stop() {
  // Guarded because stop also runs from the destructor. The flush writes every buffered entry to
  // app.log.
  if (assembly_) assembly_->stop();
  if (logger_) logger_->flush();
}

// Moves only the monotonic clock, so wall time in the log does not move with it.
void DictationRoadRig::letRestoreDelayPass() { monotonicClock_.advance(KeystrokeSimulator::kRestoreDelay); }
void DictationRoadRig::letHoldCount() { monotonicClock_.advance(AppState::kHoldConfirmDelay); }

AppState& DictationRoadRig::app() { return assembly_->session(); }
HotkeyManager& DictationRoadRig::hotkeys() { return assembly_->hotkeys(); }
AudioCapture& DictationRoadRig::capture() { return assembly_->capture(); }

std::string DictationRoadRig::logText() const {
  // Flushes first, so entries still buffered appear in the file.
  logger_->flush();
  std::ifstream in(paths_.supportLogFolder / "app.log");
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t DictationRoadRig::logCount(std::string_view message) const {
  logger_->flush();
  std::ifstream in(paths_.supportLogFolder / "app.log");
  std::size_t count = 0;
  for (std::string line; std::getline(in, line);) {
    // Parsing with exceptions off turns a malformed line into a discarded value that is_object
    // rejects. value() gives an empty string when "msg" is absent, so such lines never count.
    const auto entry = nlohmann::json::parse(line, nullptr, false);
    if (entry.is_object() && entry.value("msg", "") == message) ++count;
  }
  return count;
}

}  // namespace murmurel::testing
