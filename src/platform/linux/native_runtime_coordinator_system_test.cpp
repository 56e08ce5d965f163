// The runtime coordinator over the real worker client, the real Linux connection and
// the scripted worker process, reporting into the real run-state file.

#include <signal.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/crash_diagnostics_service.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "native_runtime/native_worker_client.h"
#include "native_runtime/native_worker_client_timeout.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/protocol/native_runtime_payload_codec.h"
#include "native_runtime/test_support/coordinator_outcome.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"
#include "platform/linux/native_worker_process_transport.h"
#include "platform/linux/termination_signals.h"
#include "platform/linux/test_support/process_inspection.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;
using testing::childProcesses;
using testing::LogCapture;

json readDocument(const std::filesystem::path& file) {
  std::ifstream in(file);
  return json::parse(in);
}

// The native-runtime fields of the run-state document; absent keys stay absent.
json runtimeFields(const json& document) {
  json fields = json::object();
  for (const char* key : {"nativeRuntimeState", "workerConnectionState", "activeASRRequestKind", "workerRestartCount"}) {
    if (document.contains(key)) fields[key] = document.at(key);
  }
  return fields;
}

json fields(const std::string& state, const std::string& connection, std::optional<std::string> kind = std::nullopt) {
  json result{{"nativeRuntimeState", state}, {"workerConnectionState", connection}, {"workerRestartCount", 0}};
  if (kind) result["activeASRRequestKind"] = *kind;
  return result;
}

// Passes every report on to the run-state service and keeps what the file said right
// after it, so the test sees the file at each step, including those inside a call.
class FileWatchingHeartbeat final : public NativeRuntimeCrashDiagnosticsRecording {
 public:
  explicit FileWatchingHeartbeat(CrashDiagnosticsService& service) : service_(service) {}

  void updateNativeRuntime(NativeRuntimeState state, std::string_view workerConnectionState,
                           std::optional<NativeASRRequestKind> activeASRRequestKind,
                           std::int64_t workerRestartCount) override {
    service_.updateNativeRuntime(state, workerConnectionState, activeASRRequestKind, workerRestartCount);
    const json seen = runtimeFields(readDocument(service_.stateFile()));
    std::lock_guard lock(mutex_);
    seen_.push_back(seen);
  }

  std::vector<json> seen() const {
    std::lock_guard lock(mutex_);
    return seen_;
  }

 private:
  CrashDiagnosticsService& service_;
  mutable std::mutex mutex_;
  std::vector<json> seen_;
};

TranscriptionRequest transcription(const std::string& requestId, NativeASRRequestKind kind) {
  static const std::vector<float> samples(1600, 0.25f);
  TranscriptionRequest request;
  request.requestId = requestId;
  request.sessionId = "sess0001";
  request.kind = kind;
  request.samples = samples;
  request.sampleRate = 16000;
  return request;
}

NativePolishRequest polish(const std::string& requestId) {
  NativePolishRequest request;
  request.requestId = requestId;
  request.text = "so the meeting is at noon";
  request.modeRawValue = "default";
  request.polishTimeoutMs = 5000;
  return request;
}

NativeModelRuntimeConfiguration configuration() {
  NativeModelRuntimeConfiguration result;
  result.appBuild = "42";
  result.expectedWorkerBuild = "42";
  result.catalogFingerprint = "catalog";
  return result;
}

using testing::outcomeOf;

class NativeRuntimeCoordinatorSystemTest : public ::testing::Test {
 protected:
  // `startGate`: shared by the coordinator and every spawn of a worker, as the
  // application has it; nullptr: the coordinator's own, which no spawn looks at.
  void start(std::vector<std::string> workerArguments = {},
             std::shared_ptr<NativeRuntimeStartGate> startGate = nullptr) {
    CrashDiagnosticsService::Options options;
    options.stateFile = dir_.path() / "MURMUREL" / "last_run.json";
    options.runId = [] { return std::string("run00001"); };
    options.appVersion = "1.0.0";
    options.osVersion = "Debian GNU/Linux 12";
    service_ = std::make_unique<CrashDiagnosticsService>(FileSystem::standard(), WallClock::instance(), log_.logger(),
                                                         options);
    service_->startRun();
    heartbeat_ = std::make_unique<FileWatchingHeartbeat>(*service_);

    NativeWorkerProcessOptions worker{MURMUREL_SCRIPTED_WORKER, std::move(workerArguments), 2000ms};
    if (startGate) {
      worker.mayStartWorker = [gate = startGate, atTheSpawn = atTheSpawn_] {
        (*atTheSpawn)();
        return !gate->isClosed();
      };
    }
    transports_ = std::make_unique<NativeWorkerProcessTransportFactory>(log_.logger(), TaskPool::shared(),
                                                                         std::move(worker));
    NativeWorkerClient::Configuration client;
    client.transportFactory = transports_->transportFactory();
    client.timeoutScheduler = TimerQueueTimeoutScheduler::makeDefault(TaskPool::shared(), MonotonicClock::instance());
    worker_ = NativeWorkerClient::create(log_.logger(), std::move(client));
    coordinator_ = std::make_unique<NativeRuntimeCoordinator>(worker_, *heartbeat_, log_.logger(), TaskPool::shared(),
                                                              NativeRuntimeCoordinator::Observers{},
                                                              std::move(startGate));
  }

  ~NativeRuntimeCoordinatorSystemTest() override {
    coordinator_.reset();
    worker_.reset();
    if (transports_) transports_->waitUntilAllClosed();
    EXPECT_THAT(childProcesses(), ::testing::IsEmpty()) << "a worker or zombie was left behind";
  }

  json fileFields() { return runtimeFields(readDocument(service_->stateFile())); }

  // Runs right before each spawn looks at the gate.
  std::shared_ptr<std::function<void()>> atTheSpawn_ = std::make_shared<std::function<void()>>([] {});
  testing::TempDir dir_;
  LogCapture log_;
  std::unique_ptr<CrashDiagnosticsService> service_;
  std::unique_ptr<FileWatchingHeartbeat> heartbeat_;
  std::unique_ptr<NativeWorkerProcessTransportFactory> transports_;
  std::shared_ptr<NativeWorkerClient> worker_;
  std::unique_ptr<NativeRuntimeCoordinator> coordinator_;
};

TEST_F(NativeRuntimeCoordinatorSystemTest, DictationRoundTripShowsEachStepInTheRunStateFile) {
  start();
  EXPECT_EQ(fileFields(), json::object());

  const NativeRuntimeHealth health = coordinator_->initialize({}, configuration());
  EXPECT_EQ(health.state, NativeRuntimeState::ready);
  EXPECT_EQ(fileFields(), fields("ready", "connected"));

  const NativeTranscriptionResponse final =
      coordinator_->transcribeFinal({}, transcription("final-1", NativeASRRequestKind::final));
  EXPECT_THAT(final.text, ::testing::EndsWith(":final-1"));
  EXPECT_EQ(fileFields(), fields("ready", "connected"));

  const NativePolishResponse polished = coordinator_->polish({}, polish("polish-1"));
  EXPECT_THAT(polished.text, ::testing::EndsWith(":polish-1"));

  const NativeShutdownResponse shutdown = coordinator_->shutdown({});
  EXPECT_TRUE(shutdown.clean);
  EXPECT_EQ(fileFields(), fields("shutdown", "disconnected"));
  transports_->waitUntilAllClosed();
  EXPECT_THAT(childProcesses(), ::testing::IsEmpty());

  // What the file said after every report: no connection before the first request,
  // the final transcription's kind while it ran, nothing for polish.
  EXPECT_EQ(heartbeat_->seen(), (std::vector<json>{fields("initializing", "disconnected"),
                                                   fields("ready", "connected"),
                                                   fields("ready", "connected", "final"),
                                                   fields("ready", "connected"),
                                                   fields("shuttingDown", "connected"),
                                                   fields("shutdown", "disconnected")}));
  EXPECT_EQ(log_.messages("native_runtime_"),
            (std::vector<std::string>{"native_runtime_initializing", "native_runtime_initialized",
                                      "native_runtime_shutting_down", "native_runtime_shutdown_complete"}));
  EXPECT_EQ(readDocument(service_->stateFile()).at("phase"), "launching");
}

TEST_F(NativeRuntimeCoordinatorSystemTest, WorkerAnswersThatDoNotFitChangeTheStateOnlyAsTheyShould) {
  start();
  coordinator_->initialize({}, configuration());

  // An error code the worker does not have comes back as a failure of the worker:
  // speech is marked failed.
  EXPECT_EQ(outcomeOf([&] {
              coordinator_->transcribeFinal({}, transcription("error:speechEngineOnFire", NativeASRRequestKind::final));
            }),
            "workerUnavailable");
  EXPECT_EQ(fileFields(), fields("failed", "connected"));
  EXPECT_EQ(coordinator_->activeWorkerCallCount(), 0);
  const auto unavailable = log_.withMessage("native_runtime_speech_unavailable");
  ASSERT_EQ(unavailable.size(), 1u);
  EXPECT_EQ(unavailable[0].at("error_code"), "workerUnavailable");

  // A new initialize serves again; an unreadable polish reply then degrades polish only.
  coordinator_->initialize({}, configuration());
  EXPECT_EQ(outcomeOf([&] { coordinator_->polish({}, polish("garbage-body")); }), "invalidPayload");
  EXPECT_EQ(fileFields(), fields("degradedPolish", "connected"));
  EXPECT_EQ(outcomeOf([&] { coordinator_->polish({}, polish("polish-2")); }), "polishUnavailable");
  EXPECT_EQ(outcomeOf([&] {
              coordinator_->tryTranscribeEager({}, transcription("eager-1", NativeASRRequestKind::eager));
            }),
            "ok");
  // A reply carrying both a document and a code is unreadable, which for speech is
  // structural.
  EXPECT_EQ(outcomeOf([&] { coordinator_->transcribeFinal({}, transcription("both", NativeASRRequestKind::final)); }),
            "invalidPayload");
  EXPECT_EQ(fileFields(), fields("failed", "connected"));
  EXPECT_EQ(coordinator_->activeWorkerCallCount(), 0);

  EXPECT_TRUE(coordinator_->shutdown({}).clean);
  EXPECT_EQ(fileFields(), fields("shutdown", "disconnected"));
  // A late request after the shutdown is refused without reaching the worker.
  EXPECT_EQ(outcomeOf([&] { coordinator_->polish({}, polish("polish-3")); }), "shuttingDown");
}

// How the quit is asked for: its first step on the main thread, or a termination signal
// sent to the process (taken as the application takes it, waiting for its main thread)
// while the main thread has not got to the quit yet.
struct QuitAskedCase {
  const char* name;
  bool bySignal;

  friend void PrintTo(const QuitAskedCase& row, std::ostream* out) { *out << row.name; }
};

class NoWorkerOnceTheQuitIsAskedTest : public NativeRuntimeCoordinatorSystemTest,
                                       public ::testing::WithParamInterface<QuitAskedCase> {
 protected:
  void startGated() {
    start({}, std::make_shared<NativeRuntimeStartGate>([this] { return signals_.signalTaken(); }));
  }
  void askForTheQuit() {
    if (GetParam().bySignal) {
      // In the application every thread has the signal blocked, so one sent to the
      // process waits for the main thread and is known to all from the moment it is
      // sent. The test's threads made before the signals were taken have it unblocked,
      // and the kernel may give it to any of them, whose handler the thread sanitizer
      // runs only later. So this thread takes it itself, through the handler that hands
      // a signal caught elsewhere on to the main thread and tells every thread at once.
      sigset_t terminate;
      sigemptyset(&terminate);
      sigaddset(&terminate, SIGTERM);
      sigset_t before;
      ::pthread_sigmask(SIG_UNBLOCK, &terminate, &before);
      ::pthread_kill(::pthread_self(), SIGTERM);
      ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
      EXPECT_TRUE(signals_.signalTaken());
    } else {
      coordinator_->refuseStartsForGood();
    }
  }
  std::vector<json> faults() {
    std::vector<json> found;
    for (const auto& entry : log_.entries()) {
      if (entry.value("lvl", "") == "warn" || entry.value("lvl", "") == "error") found.push_back(entry);
    }
    return found;
  }

  TerminationSignals signals_;
};

// Once the quit is asked for, the worker that runs keeps serving until the quit's
// shutdown, and no request starts another one: after the worker went away under a
// request (the client drops that connection, and the next request makes a fresh one) the
// next request is refused at the spawn with shuttingDown, and leaves the runtime as it
// was. The quit's shutdown then ends cleanly with no worker to stop.
TEST_P(NoWorkerOnceTheQuitIsAskedTest, ARequestThatNeedsANewWorkerStartsNone) {
  startGated();
  coordinator_->initialize({}, configuration());
  const pid_t pid = childProcesses().at(0);
  askForTheQuit();
  EXPECT_TRUE(coordinator_->areStartsRefusedForGood());
  EXPECT_EQ(outcomeOf([&] {
              coordinator_->transcribeFinal({}, transcription("final-1", NativeASRRequestKind::final));
            }),
            "ok");

  // The worker goes away under a polish request: that connection is dropped.
  EXPECT_EQ(outcomeOf([&] { coordinator_->polish({}, polish("die")); }), "workerUnavailable");
  transports_->waitUntilAllClosed();
  EXPECT_THAT(childProcesses(), ::testing::IsEmpty());
  const NativeRuntimeState state = coordinator_->state();
  const json before = fileFields();

  EXPECT_EQ(outcomeOf([&] {
              coordinator_->transcribeFinal({}, transcription("final-2", NativeASRRequestKind::final));
            }),
            "shuttingDown");
  EXPECT_EQ(outcomeOf([&] {
              coordinator_->tryTranscribeEager({}, transcription("eager-1", NativeASRRequestKind::eager));
            }),
            "shuttingDown");
  EXPECT_THAT(childProcesses(), ::testing::IsEmpty());
  EXPECT_EQ(coordinator_->state(), state);
  EXPECT_EQ(fileFields(), before);
  EXPECT_EQ(outcomeOf([&] { coordinator_->initialize({}, configuration()); }), "shuttingDown");
  EXPECT_EQ(log_.count("native_worker_process_started"), 1u);
  EXPECT_EQ(log_.count("native_worker_process_start_refused"), 2u);
  EXPECT_EQ(log_.count("native_worker_client_start_refused"), 2u);

  EXPECT_TRUE(coordinator_->shutdownForGood({}).clean);
  EXPECT_EQ(fileFields(), fields("shutdown", "disconnected"));
  EXPECT_THAT(childProcesses(), ::testing::IsEmpty());
  EXPECT_EQ(log_.count("native_worker_process_started"), 1u) << "the shutdown started a worker to stop it";
  // Only the worker's own end, under the polish request, was a fault.
  for (const auto& fault : faults()) {
    const std::string message = fault.value("msg", "");
    EXPECT_TRUE(message == "native_worker_client_proxy_error" || message == "native_worker_client_connection_invalidated")
        << fault.dump();
  }
  (void)pid;
}

// The quit is asked for after the coordinator's last look at the gate, right as the
// worker for the launch's initialize is about to be spawned: none is, the initialize
// fails with shuttingDown, and the runtime is left as the initialize found it, with
// nothing logged as a fault.
TEST_P(NoWorkerOnceTheQuitIsAskedTest, AnInitializeRefusedAtTheSpawnLeavesTheRuntimeAsItWas) {
  startGated();
  *atTheSpawn_ = [this] { askForTheQuit(); };
  EXPECT_EQ(outcomeOf([&] { coordinator_->initialize({}, configuration()); }), "shuttingDown");
  EXPECT_THAT(childProcesses(), ::testing::IsEmpty());
  EXPECT_EQ(coordinator_->state(), NativeRuntimeState::idle);
  EXPECT_EQ(coordinator_->activeWorkerCallCount(), 0);
  EXPECT_EQ(heartbeat_->seen(), (std::vector<json>{fields("initializing", "disconnected"),
                                                   fields("idle", "disconnected")}));
  EXPECT_EQ(log_.count("native_worker_process_start_refused"), 1u);
  EXPECT_EQ(log_.count("native_worker_process_started"), 0u);
  EXPECT_THAT(faults(), ::testing::IsEmpty());

  EXPECT_TRUE(coordinator_->shutdownForGood({}).clean);
  EXPECT_EQ(fileFields(), fields("shutdown", "disconnected"));
  EXPECT_EQ(log_.withMessage("native_runtime_shutdown_complete").at(0).at("worker_running"), false);
  EXPECT_THAT(faults(), ::testing::IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(Table, NoWorkerOnceTheQuitIsAskedTest,
                         ::testing::Values(QuitAskedCase{"ByTheQuitsFirstStep", false},
                                           QuitAskedCase{"ByASignalAlone", true}),
                         [](const auto& info) { return std::string(info.param.name); });

struct InitializeAnswerCase {
  const char* name;
  const char* directive;
  std::string error;

  friend void PrintTo(const InitializeAnswerCase& row, std::ostream* out) { *out << row.name; }
};

class InitializeAnswerTest : public NativeRuntimeCoordinatorSystemTest,
                             public ::testing::WithParamInterface<InitializeAnswerCase> {};

TEST_P(InitializeAnswerTest, AnInitializeAnswerThatCannotBeUsedLeavesTheRuntimeFailed) {
  start({std::string("--initialize=") + GetParam().directive});
  EXPECT_EQ(outcomeOf([&] { coordinator_->initialize({}, configuration()); }), GetParam().error);
  EXPECT_EQ(coordinator_->state(), NativeRuntimeState::failed);
  EXPECT_EQ(fileFields(), fields("failed", "connected"));
  EXPECT_EQ(coordinator_->activeWorkerCallCount(), 0);
  const auto failed = log_.withMessage("native_runtime_initialization_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].at("error_code"), GetParam().error);
  // The worker is still there to be shut down.
  EXPECT_TRUE(coordinator_->shutdown({}).clean);
}

INSTANTIATE_TEST_SUITE_P(Table, InitializeAnswerTest,
                         ::testing::Values(InitializeAnswerCase{"Unreadable", "garbage-body", "invalidPayload"},
                                           InitializeAnswerCase{"UnknownCode", "error:modelsOnFire", "workerUnavailable"},
                                           InitializeAnswerCase{"KnownCode", "error:whisperUnavailable",
                                                                "whisperUnavailable"},
                                           InitializeAnswerCase{"DocumentAndCode", "both", "invalidPayload"},
                                           InitializeAnswerCase{"OtherOperationsReply", "wrong-operation",
                                                                "invalidPayload"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace murmurel
