// The runtime coordinator over the real worker client, the real Linux connection and
// the scripted worker process, reporting into the real run-state file.

#include <chrono>
#include <fstream>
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
  void start(std::vector<std::string> workerArguments = {}) {
    CrashDiagnosticsService::Options options;
    options.stateFile = dir_.path() / "MURMUREL" / "last_run.json";
    options.runId = [] { return std::string("run00001"); };
    options.appVersion = "1.0.0";
    options.osVersion = "Debian GNU/Linux 12";
    service_ = std::make_unique<CrashDiagnosticsService>(FileSystem::standard(), WallClock::instance(), log_.logger(),
                                                         options);
    service_->startRun();
    heartbeat_ = std::make_unique<FileWatchingHeartbeat>(*service_);

    transports_ = std::make_unique<NativeWorkerProcessTransportFactory>(
        log_.logger(), TaskPool::shared(),
        NativeWorkerProcessOptions{MURMUREL_SCRIPTED_WORKER, std::move(workerArguments), 2000ms});
    NativeWorkerClient::Configuration client;
    client.transportFactory = transports_->transportFactory();
    client.timeoutScheduler = TimerQueueTimeoutScheduler::makeDefault(TaskPool::shared(), MonotonicClock::instance());
    worker_ = NativeWorkerClient::create(log_.logger(), std::move(client));
    coordinator_ = std::make_unique<NativeRuntimeCoordinator>(worker_, *heartbeat_, log_.logger(), TaskPool::shared());
  }

  ~NativeRuntimeCoordinatorSystemTest() override {
    coordinator_.reset();
    worker_.reset();
    if (transports_) transports_->waitUntilAllClosed();
    EXPECT_THAT(childProcesses(), ::testing::IsEmpty()) << "a worker or zombie was left behind";
  }

  json fileFields() { return runtimeFields(readDocument(service_->stateFile())); }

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
