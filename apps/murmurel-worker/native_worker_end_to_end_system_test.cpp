// The worker executables in their own processes, driven from the application's side:
// through the runtime coordinator, the worker client and the Linux connection for the
// dictation road, and straight over the socket pair where the test must see the bytes.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <set>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/paths.h"
#include "base/task_pool.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "native_runtime/native_worker_client.h"
#include "native_runtime/native_worker_client_timeout.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/protocol/native_runtime_payload_codec.h"
#include "native_runtime/test_support/coordinator_outcome.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"
#include "platform/linux/native_worker_process_transport.h"
#include "platform/linux/test_support/process_inspection.h"
#include "testing/test_files.h"
#include "testing/testdata.h"
#include "testing/tied_child.h"
#include "worker/engines/vad_test_audio.h"
#include "worker/native_worker_support_logger.h"
#include "worker/test_support/deterministic_worker_hold_point.h"
#include "worker/worker_test_support.h"
#include "worker_channel/worker_channel_frame.h"
#include "worker_termination_signals.h"

extern char** environ;

namespace murmurel {
namespace {

using testing::readFile;

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using Codec = NativeRuntimePayloadCodec;
using State = NativeRuntimeState;
using testing::childProcesses;
using worker_testing::waitUntil;

// Text the user dictated; the worker's log may hold its counts, never the text.
constexpr std::string_view kDictatedText = "so the meeting with Dr Quimby is at noon";
constexpr std::string_view kSecretText = "my password is hunter2 and my pin is 4711";

class NoHeartbeat final : public NativeRuntimeCrashDiagnosticsRecording {
 public:
  void updateNativeRuntime(NativeRuntimeState, std::string_view, std::optional<NativeASRRequestKind>,
                           std::int64_t) override {}
};

// 1600 samples, silent but for two, which outlive every request.
const std::vector<float>& twoClicks() {
  static const std::vector<float> samples = [] {
    std::vector<float> made(1600, 0.0f);
    made[100] = -0.5f;
    made[200] = 0.25f;
    return made;
  }();
  return samples;
}

TranscriptionRequest transcription(NativeASRRequestKind kind, std::string sessionId = "sess0001") {
  TranscriptionRequest request;
  request.requestId = kind == NativeASRRequestKind::final ? "final001" : "eager001";
  request.sessionId = std::move(sessionId);
  request.kind = kind;
  request.sequence = kind == NativeASRRequestKind::eager ? std::optional<std::int64_t>(1) : std::nullopt;
  request.samples = twoClicks();
  request.sampleRate = 16000;
  return request;
}

// The request as the application puts it on the channel: this test plays that edge.
NativeTranscriptionRequest wireRequest(const TranscriptionRequest& request) {
  NativeTranscriptionRequest wire;
  wire.requestId = request.requestId;
  wire.sessionId = request.sessionId;
  wire.kind = request.kind;
  wire.sequence = request.sequence;
  wire.audioSampleData = Codec::encodeSamples(request.samples);
  wire.sampleRate = request.sampleRate;
  return wire;
}

NativePolishRequest polish(std::string requestId, std::string_view text, std::int64_t timeoutMs) {
  NativePolishRequest request;
  request.requestId = std::move(requestId);
  request.text = std::string(text);
  request.modeRawValue = "default";
  request.polishTimeoutMs = timeoutMs;
  request.promptContext.customWords = {"Quimby"};
  return request;
}

using testing::outcomeOf;

using testing::HoldPoint;

std::vector<json> workerEntries(const fs::path& logFile) {
  std::vector<json> entries;
  std::ifstream in(logFile);
  std::string line;
  while (std::getline(in, line)) {
    json entry = json::parse(line);
    if (entry.value("cmp", "") == "native-worker") entries.push_back(std::move(entry));
  }
  return entries;
}

bool hasEntry(const fs::path& logFile, std::string_view message, const json& fields = json::object()) {
  for (const json& entry : workerEntries(logFile)) {
    if (entry.value("msg", "") != message) continue;
    bool matches = true;
    for (const auto& [key, value] : fields.items()) matches = matches && entry.value(key, json()) == value;
    if (matches) return true;
  }
  return false;
}

class WorkerEndToEndTest : public ::testing::Test {
 protected:
  void start(const char* executable) {
    transports_ = std::make_unique<NativeWorkerProcessTransportFactory>(
        appLog_.logger(), TaskPool::shared(), NativeWorkerProcessOptions{executable, {}, 2000ms});
    NativeWorkerClient::Configuration client;
    client.transportFactory = transports_->transportFactory();
    client.timeoutScheduler = TimerQueueTimeoutScheduler::makeDefault(TaskPool::shared(), MonotonicClock::instance());
    client.startGate = startGate_;
    client_ = NativeWorkerClient::create(appLog_.logger(), std::move(client));
    coordinator_ = std::make_unique<NativeRuntimeCoordinator>(client_, heartbeat_, appLog_.logger(),
                                                              TaskPool::shared(), NativeRuntimeCoordinator::Observers{},
                                                              startGate_);
  }

  ~WorkerEndToEndTest() override {
    coordinator_.reset();
    client_.reset();
    if (transports_) transports_->waitUntilAllClosed();
    EXPECT_THAT(childProcesses(), ::testing::IsEmpty()) << "a worker or zombie was left behind";
  }

  // A final transcription sent through the coordinator and held inside the worker, with
  // its outcome to come; the process id of the worker that holds it.
  std::pair<std::future<std::string>, pid_t> holdAFinalTranscription(HoldPoint& hold) {
    auto outcome = std::async(std::launch::async, [this, &hold] {
      return outcomeOf([&] {
        coordinator_->transcribeFinal({}, transcription(NativeASRRequestKind::final, hold.sessionId()));
      });
    });
    const pid_t worker = hold.waitUntilHeld();
    return {std::move(outcome), worker};
  }

  // The application's logger lives in a home of its own; the workers inherit the
  // environment of the model files' home, so that is where their log goes.
  testing::LogCapture appLog_;
  worker_testing::ModelFiles files_;
  const fs::path workerLog_ = AppPaths::fromEnvironment().supportLogFolder / "app.log";
  NoHeartbeat heartbeat_;
  // The application's refusal of starts, which its quit closes.
  std::shared_ptr<NativeRuntimeStartGate> startGate_ = std::make_shared<NativeRuntimeStartGate>();
  std::unique_ptr<NativeWorkerProcessTransportFactory> transports_;
  std::shared_ptr<NativeWorkerClient> client_;
  std::unique_ptr<NativeRuntimeCoordinator> coordinator_;
};

TEST_F(WorkerEndToEndTest, DictationRoadThroughTheCoordinator) {
  start(MURMUREL_DETERMINISTIC_WORKER);

  NativeRuntimeHealth health = coordinator_->initialize({}, files_.configuration);
  EXPECT_EQ(health.state, State::ready);
  EXPECT_TRUE(health.whisperLoaded);
  EXPECT_TRUE(health.polishAvailable);
  ASSERT_TRUE(health.handshake.has_value());
  // The worker opened the very files the configuration pins.
  EXPECT_EQ(health.handshake->artifactIdentities, files_.configuration.artifactIdentities);
  EXPECT_EQ(health.handshake->lifecycleID, files_.configuration.lifecycleID);

  const NativeTranscriptionResponse final = coordinator_->transcribeFinal({}, transcription(NativeASRRequestKind::final));
  EXPECT_TRUE(final.accepted);
  EXPECT_EQ(final.text, "heard 1600 samples peaking at 0.50");

  // An eager snapshot is refused while a final transcription holds the engine.
  HoldPoint hold;
  auto held = std::async(std::launch::async, [&] {
    return coordinator_->transcribeFinal({}, transcription(NativeASRRequestKind::final, hold.sessionId()));
  });
  ASSERT_GT(hold.waitUntilHeld(), 0);
  const NativeTranscriptionResponse eager = coordinator_->tryTranscribeEager({}, transcription(NativeASRRequestKind::eager));
  EXPECT_FALSE(eager.accepted);
  EXPECT_EQ(eager.skippedReason, "whisper busy");
  EXPECT_EQ(eager.asr.budgetMs, 250);
  hold.release();
  EXPECT_TRUE(held.get().accepted);

  const NativePolishResponse polished = coordinator_->polish({}, polish("po000001", kDictatedText, 5000));
  EXPECT_EQ(polished.text, "So the meeting with Dr Quimby is at noon.");

  // A polish the engine does not finish: the worker stops it at its own deadline.
  EXPECT_EQ(outcomeOf([&] { coordinator_->polish({}, polish("hang-0001", kSecretText, 300)); }), "requestTimedOut");
  ASSERT_TRUE(waitUntil([&] {
    return hasEntry(workerLog_, "native_worker_polish_failed",
                    {{"error_code", "requestTimedOut"}, {"timeout_phase", "polish_request"}, {"polish_available", true}});
  }));
  EXPECT_TRUE(hasEntry(workerLog_, "test_polish_engine_cancelled"));
  EXPECT_EQ(coordinator_->state(), State::ready) << "a slow polish leaves polish available";

  const NativeShutdownResponse shutdown = coordinator_->shutdown({});
  EXPECT_TRUE(shutdown.clean);
  EXPECT_EQ(shutdown.health.state, State::shutdown);
  EXPECT_FALSE(shutdown.health.whisperLoaded);
  transports_->waitUntilAllClosed();
  EXPECT_THAT(childProcesses(), ::testing::IsEmpty());

  // After a shutdown the application starts again through a restart; a new worker
  // process serves its initialize.
  health = coordinator_->restart({}, files_.configuration);
  EXPECT_EQ(health.state, State::ready);
  EXPECT_EQ(coordinator_->transcribeFinal({}, transcription(NativeASRRequestKind::final)).text,
            "heard 1600 samples peaking at 0.50");
  EXPECT_TRUE(coordinator_->shutdown({}).clean);
  transports_->waitUntilAllClosed();

  // The worker's side of the support log: its own component, allow-listed keys only,
  // and never the dictated text.
  const std::vector<json> entries = workerEntries(workerLog_);
  std::set<std::string> messages;
  for (const json& entry : entries) {
    messages.insert(entry.at("msg").get<std::string>());
    for (const auto& [key, value] : entry.items()) {
      if (key == "ts" || key == "lvl" || key == "cmp" || key == "msg") continue;
      EXPECT_TRUE(NativeWorkerSupportLogger::allowedKeys().contains(key)) << key << " in " << entry.dump();
    }
  }
  for (const char* expected : {"native_worker_request_started", "native_worker_configuration_received",
                               "native_worker_asr_started", "native_worker_asr_succeeded", "native_worker_asr_skipped",
                               "native_worker_polish_started", "native_worker_polish_succeeded",
                               "native_worker_request_succeeded", "native_worker_request_failed"}) {
    EXPECT_TRUE(messages.contains(expected)) << expected;
  }
  const std::string log = readFile(workerLog_);
  EXPECT_EQ(log.find(kDictatedText), std::string::npos);
  EXPECT_EQ(log.find(kSecretText), std::string::npos);
  EXPECT_EQ(log.find("hunter2"), std::string::npos);
}

TEST_F(WorkerEndToEndTest, KilledWorkerIsReplacedByTheNextInitialize) {
  start(MURMUREL_DETERMINISTIC_WORKER);
  ASSERT_EQ(coordinator_->initialize({}, files_.configuration).state, State::ready);

  HoldPoint hold;
  auto [held, first] = holdAFinalTranscription(hold);
  ASSERT_GT(first, 0);
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  EXPECT_EQ(held.get(), "workerUnavailable");
  EXPECT_EQ(coordinator_->state(), State::failed) << "a worker that died is a structural failure";

  ASSERT_EQ(coordinator_->initialize({}, files_.configuration).state, State::ready);
  HoldPoint again;
  auto second = std::async(std::launch::async, [&] {
    return coordinator_->transcribeFinal({}, transcription(NativeASRRequestKind::final, again.sessionId()));
  });
  const pid_t replacement = again.waitUntilHeld();
  EXPECT_GT(replacement, 0);
  EXPECT_NE(replacement, first);
  again.release();
  EXPECT_TRUE(second.get().accepted);
  EXPECT_TRUE(coordinator_->shutdown({}).clean);
}

// Killed once the quit was asked for, with a transcription under way (the session's end
// kills what is left of it, or a logout's signals ended an older worker): the quit
// stopped the transcription, nothing failed, and the runtime stays as it was until the
// quit's shutdown, which finds no worker left to tell.
TEST_F(WorkerEndToEndTest, AWorkerLostOnceTheQuitWasAskedForIsStoppedByTheQuit) {
  start(MURMUREL_DETERMINISTIC_WORKER);
  ASSERT_EQ(coordinator_->initialize({}, files_.configuration).state, State::ready);
  HoldPoint hold;
  auto [held, worker] = holdAFinalTranscription(hold);
  ASSERT_GT(worker, 0);
  coordinator_->refuseStartsForGood();
  ASSERT_EQ(::kill(worker, SIGKILL), 0);

  EXPECT_EQ(held.get(), "shuttingDown");
  EXPECT_EQ(coordinator_->state(), State::ready);
  EXPECT_TRUE(coordinator_->lastHealth().whisperLoaded);
  const NativeShutdownResponse shutdown = coordinator_->shutdownForGood({});
  EXPECT_TRUE(shutdown.clean);
  transports_->waitUntilAllClosed();
  for (const json& entry : appLog_.entries()) EXPECT_EQ(entry["lvl"], "info") << entry.dump();
  const auto lost = appLog_.withMessage("native_worker_client_proxy_error");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0]["stopped_by_quit"], true);
  const auto completed = appLog_.withMessage("native_runtime_shutdown_complete");
  ASSERT_EQ(completed.size(), 1u);
  EXPECT_EQ(completed[0]["worker_running"], false);
}

// Killed while idle, as an out-of-memory kill would: the next request used to reach a
// worker that was gone (or a fresh one that knew no models) and failed as a structural
// failure. Now it brings up a fresh worker with the active configuration first.
TEST_F(WorkerEndToEndTest, AWorkerKilledWhileIdleIsReplacedBeforeTheNextRequest) {
  start(MURMUREL_DETERMINISTIC_WORKER);
  ASSERT_EQ(coordinator_->initialize({}, files_.configuration).state, State::ready);
  EXPECT_TRUE(coordinator_->transcribeFinal({}, transcription(NativeASRRequestKind::final)).accepted);
  const std::vector<pid_t> workers = childProcesses();
  ASSERT_EQ(workers.size(), 1u);

  ASSERT_EQ(::kill(workers[0], SIGKILL), 0);
  ASSERT_TRUE(waitUntil([&] { return client_->workerExitCount() == 1; })) << "the connection noticed the exit";

  const NativeTranscriptionResponse response =
      coordinator_->transcribeFinal({}, transcription(NativeASRRequestKind::final));
  EXPECT_TRUE(response.accepted);
  EXPECT_EQ(response.text, "heard 1600 samples peaking at 0.50");
  EXPECT_EQ(coordinator_->state(), State::ready);
  ASSERT_TRUE(waitUntil([&] { return !testing::processStatus(workers[0]).has_value(); }));
  const std::vector<pid_t> replacement = childProcesses();
  ASSERT_EQ(replacement.size(), 1u);
  EXPECT_NE(replacement[0], workers[0]);
  // The fresh worker opened the very files of the active configuration.
  EXPECT_EQ(coordinator_->lastHealth().handshake->artifactIdentities, files_.configuration.artifactIdentities);
  EXPECT_TRUE(coordinator_->shutdown({}).clean);
}

// A home reached through a symbolic link (/home linked to /var/home) made the worker
// refuse every model, so dictation could never start.
TEST_F(WorkerEndToEndTest, ALinkedHomeTranscribesEndToEnd) {
  worker_testing::LinkedHome linked(files_);
  start(MURMUREL_DETERMINISTIC_WORKER);
  const NativeRuntimeHealth health = coordinator_->initialize({}, linked.configuration);
  ASSERT_EQ(health.state, State::ready);
  ASSERT_TRUE(health.handshake.has_value());
  EXPECT_EQ(health.handshake->artifactIdentities, files_.configuration.artifactIdentities);
  EXPECT_EQ(coordinator_->transcribeFinal({}, transcription(NativeASRRequestKind::final)).text,
            "heard 1600 samples peaking at 0.50");
  EXPECT_EQ(coordinator_->polish({}, polish("po000001", kDictatedText, 5000)).text,
            "So the meeting with Dr Quimby is at noon.");
  EXPECT_TRUE(coordinator_->shutdown({}).clean);
}

TEST_F(WorkerEndToEndTest, EngineFailuresCrossAsCodesAndTheWorkerLivesOn) {
  start(MURMUREL_DETERMINISTIC_WORKER);
  ASSERT_EQ(coordinator_->initialize({}, files_.configuration).state, State::ready);
  const std::vector<pid_t> workers = childProcesses();
  ASSERT_EQ(workers.size(), 1u);

  // Polish errors are mapped by the worker; polish stays available after them.
  EXPECT_EQ(outcomeOf([&] { coordinator_->polish({}, polish("throw-0001", kDictatedText, 5000)); }),
            "polishRequestFailed");
  EXPECT_EQ(outcomeOf([&] { coordinator_->polish({}, polish("fail-requestTimedOut-0002", kDictatedText, 5000)); }),
            "requestTimedOut");
  EXPECT_EQ(coordinator_->state(), State::ready);
  // A failed eager snapshot is a skip that names the error.
  const auto eager = coordinator_->tryTranscribeEager(
      {}, transcription(NativeASRRequestKind::eager, "fail:invalidSamplePayload"));
  EXPECT_FALSE(eager.accepted);
  EXPECT_EQ(eager.skippedReason, "invalidSamplePayload");
  // An engine's own error in a final transcription says only that the worker could not
  // answer, which the application takes as a structural failure.
  EXPECT_EQ(outcomeOf([&] {
              coordinator_->transcribeFinal({}, transcription(NativeASRRequestKind::final, "throw"));
            }),
            "workerUnavailable");
  EXPECT_EQ(coordinator_->state(), State::failed);

  // The same worker process answers the next initialize and goes on transcribing.
  ASSERT_EQ(coordinator_->initialize({}, files_.configuration).state, State::ready);
  EXPECT_TRUE(coordinator_->transcribeFinal({}, transcription(NativeASRRequestKind::final)).accepted);
  EXPECT_EQ(childProcesses(), workers);
  EXPECT_TRUE(coordinator_->shutdown({}).clean);
}

// The test's model files hold a few bytes, not models: the production worker's speech
// engine cannot load them, and the worker says so instead of claiming to be ready.
TEST_F(WorkerEndToEndTest, ProductionWorkerWithUnusableModelFilesSaysItHasFailed) {
  start(MURMUREL_PRODUCTION_WORKER);
  const NativeRuntimeHealth health = coordinator_->initialize({}, files_.configuration);
  EXPECT_EQ(health.state, State::failed);
  EXPECT_FALSE(health.whisperLoaded);
  EXPECT_FALSE(health.polishAvailable);
  EXPECT_TRUE(hasEntry(workerLog_, "native_worker_whisper_initialization_failed"));
  EXPECT_EQ(outcomeOf([&] { coordinator_->transcribeFinal({}, transcription(NativeASRRequestKind::final)); }),
            "runtimeNotReady");
}

// The names of a process's threads, its first (main) thread's first.
std::vector<std::string> threadNames(pid_t pid) {
  std::vector<std::pair<long, std::string>> threads;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    threads.emplace_back(std::stol(task.path().filename().string()), name);
  }
  std::sort(threads.begin(), threads.end());
  std::vector<std::string> names;
  for (auto& [id, name] : threads) names.push_back(std::move(name));
  return names;
}

// The production worker's engines split their products over threads of their own, so
// the BLAS library it links must not start a pool beside them: every thread but the
// first carries a name of ours, and none the process's own (which a thread started
// by a library inherits).
TEST_F(WorkerEndToEndTest, ProductionWorkerRunsNoThreadsOfItsBlasLibrary) {
  start(MURMUREL_PRODUCTION_WORKER);
  EXPECT_EQ(coordinator_->initialize({}, files_.configuration).state, State::failed);
  const std::vector<pid_t> workers = childProcesses();
  ASSERT_EQ(workers.size(), 1u);
  const std::vector<std::string> names = threadNames(workers[0]);
  ASSERT_FALSE(names.empty());
  std::string listed;
  for (const std::string& name : names) listed += " '" + name + "'";
#if defined(__SANITIZE_THREAD__)
  // The race checker's runtime keeps a thread of its own in every process it is built into.
  constexpr long kSanitizerThreads = 1;
#else
  constexpr long kSanitizerThreads = 0;
#endif
  EXPECT_EQ(std::count(names.begin(), names.end(), names.front()), 1 + kSanitizerThreads) << "threads:" << listed;
  std::cout << "[ measured ] the idle production worker's " << names.size() << " threads:" << listed << "\n";
}

// A model file copied in the place of one of the test's stand-ins (the worker refuses a
// model file with a second link).
void placeModel(const fs::path& source, const fs::path& target) {
  fs::copy_file(source, target, fs::copy_options::overwrite_existing);
}

// The production worker with a speech model of the size users run (the shapes of
// large-v3-turbo in q5_0, random weights) transcribes a two-minute dictation within the
// time-out the client gives a request of that length. Making that model takes about a
// minute and 570 MB, so the test runs where MURMUREL_WHISPER_BENCH_MODEL names one:
// the speech engine benchmark makes it (see the README).
TEST_F(WorkerEndToEndTest, ProductionWorkerTranscribesTwoMinutesWithTheFullSizeModelInTime) {
  const char* model = std::getenv("MURMUREL_WHISPER_BENCH_MODEL");
  if (model == nullptr || !fs::exists(model)) {
    GTEST_SKIP() << "MURMUREL_WHISPER_BENCH_MODEL names no model file (the speech engine benchmark makes one)";
  }
  const auto vad = testing::testdataFile("for-tests-silero-v6.2.0-ggml.bin");
  const auto speech = testing::testdataFile("jfk.wav");
  if (!vad || !speech) GTEST_SKIP() << "MURMUREL_TESTDATA_DIR holds no voice-activity model or jfk.wav";
  placeModel(model, files_.speech);
  placeModel(*vad, files_.vad);
  start(MURMUREL_PRODUCTION_WORKER);
  const NativeRuntimeHealth health = coordinator_->initialize({}, files_.makeConfiguration());
  ASSERT_NE(health.state, State::failed) << readFile(workerLog_);  // the polish file is no model: degraded at best

  // Two minutes of real speech: the clip over and over.
  const std::vector<float> clip = testing::readPcm16MonoWav(*speech);
  std::vector<float> samples;
  while (samples.size() < 120 * 16000) samples.insert(samples.end(), clip.begin(), clip.end());
  samples.resize(120 * 16000);
  TranscriptionRequest request = transcription(NativeASRRequestKind::final);
  request.samples = samples;
  const double timeout = NativeWorkerClient::transcriptionTimeoutInterval(request, 30);
  EXPECT_DOUBLE_EQ(timeout, 150.0);

  const auto started = std::chrono::steady_clock::now();
  const NativeTranscriptionResponse response = coordinator_->transcribeFinal({}, request);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_TRUE(response.accepted);
  EXPECT_LT(seconds, timeout);
  EXPECT_TRUE(hasEntry(workerLog_, "native_worker_asr_succeeded", {{"operation", "transcribe_final"}}));
  std::cout << "[ measured ] 120 s of audio: " << seconds << " s end to end (time-out " << timeout
            << " s), engine " << response.asr.whisperMs << " ms, " << response.text.size() << " bytes of text\n";
}

// The production worker over a socket pair the test holds itself, as the application
// spawns it: it answers on the inherited descriptor, refuses what it cannot read,
// survives it, and exits by itself when the application's end closes.
TEST(ProductionWorkerProcessTest, ServesOnlyItsInheritedChannelAndExitsWhenItCloses) {
  worker_testing::ModelFiles files;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pair[1], kWorkerChannelDescriptor);
  posix_spawn_file_actions_addclosefrom_np(&actions, kWorkerChannelDescriptor + 1);
  pid_t worker = -1;
  char* const argv[] = {const_cast<char*>(MURMUREL_PRODUCTION_WORKER), nullptr};
  ASSERT_EQ(::posix_spawn(&worker, MURMUREL_PRODUCTION_WORKER, &actions, nullptr, argv, environ), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pair[1]);
  const int channel = pair[0];

  WorkerChannelFrameReader reader(channel);
  auto roundTrip = [&](std::uint64_t id, NativeWorkerOperation operation, std::string document) {
    EXPECT_TRUE(writeWorkerChannelFrame(channel, encodeWorkerChannelRequest(id, operation, std::move(document))));
    auto frame = reader.next();
    EXPECT_TRUE(frame.has_value());
    return frame ? parseWorkerChannelReply(std::move(*frame)) : WorkerChannelReply{};
  };

  WorkerChannelReply reply = roundTrip(1, NativeWorkerOperation::tryTranscribeEager, "{\"requestId\":");
  EXPECT_EQ(reply.messageId, 1u);
  EXPECT_EQ(reply.errorCode, "invalidPayload");
  reply = roundTrip(2, NativeWorkerOperation::initialize,
                    Codec::encode(NativeInitializeRequest{"A", files.configuration}));
  ASSERT_TRUE(reply.response.has_value()) << reply.errorCode.value_or("");
  EXPECT_EQ(Codec::decode<NativeInitializeResponse>(*reply.response).health.state, State::failed);
  // The polish engine exists but is cold: the request does not wait for a load.
  reply = roundTrip(3, NativeWorkerOperation::polish, Codec::encode(polish("p", kDictatedText, 1000)));
  EXPECT_EQ(reply.errorCode, "requestTimedOut");

  // Its only socket is the one it inherited: nothing else could reach it.
  int sockets = 0;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(worker) + "/fd")) {
    std::error_code error;
    if (fs::read_symlink(entry.path(), error).string().starts_with("socket:")) {
      ++sockets;
      EXPECT_EQ(entry.path().filename(), std::to_string(kWorkerChannelDescriptor));
    }
  }
  EXPECT_EQ(sockets, 1);

  ::close(channel);
  int status = 0;
  ASSERT_EQ(::waitpid(worker, &status, 0), worker);
  EXPECT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A deterministic worker the test spawns as the application does: the test is its parent
// and holds the application's end of the channel, so a signal the test sends is the
// application's own, and one that must come from anyone else is sent by a `kill` program.
class ChannelWorker {
 public:
  // `grace`: how long the worker leaves a signal to the application; its own default
  // when none.
  explicit ChannelWorker(std::optional<std::chrono::milliseconds> grace = std::nullopt) {
    int pair[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      if (!std::string_view(*entry).starts_with(std::string(kWorkerTerminationGraceVariable) + "=")) {
        environment.emplace_back(*entry);
      }
    }
    if (grace) environment.push_back(std::string(kWorkerTerminationGraceVariable) + "=" + std::to_string(grace->count()));
    pid_ = testing::spawnTiedChild({.argv = {MURMUREL_DETERMINISTIC_WORKER},
                                    .descriptors = {testing::TiedChildDescriptor::from(pair[1], kWorkerChannelDescriptor)},
                                    .environment = std::move(environment)});
    ::close(pair[1]);
    channel_ = pair[0];
    reader_.emplace(channel_);
  }

  ~ChannelWorker() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (channel_ >= 0) ::close(channel_);
  }

  pid_t pid() const { return pid_; }

  void send(std::uint64_t id, NativeWorkerOperation operation, std::string document) {
    EXPECT_TRUE(writeWorkerChannelFrame(channel_, encodeWorkerChannelRequest(id, operation, std::move(document))));
  }
  // The next reply; an empty one (message id 0) when the channel ended first.
  WorkerChannelReply nextReply() {
    std::optional<WorkerChannelFrame> frame = reader_->next();
    return frame ? parseWorkerChannelReply(std::move(*frame)) : WorkerChannelReply{};
  }
  WorkerChannelReply roundTrip(std::uint64_t id, NativeWorkerOperation operation, std::string document) {
    send(id, operation, std::move(document));
    return nextReply();
  }
  bool initialize(std::uint64_t id, const NativeModelRuntimeConfiguration& configuration) {
    const WorkerChannelReply reply =
        roundTrip(id, NativeWorkerOperation::initialize, Codec::encode(NativeInitializeRequest{"init", configuration}));
    return reply.messageId == id && reply.response &&
           Codec::decode<NativeInitializeResponse>(*reply.response).health.state == State::ready;
  }

  // The application's end closes.
  void closeChannel() {
    ::close(channel_);
    channel_ = -1;
  }

  // Its wait status once it has ended, waiting at most `limit`; none while it still runs.
  std::optional<int> waitForEnd(std::chrono::milliseconds limit) {
    if (!status_) {
      (void)waitUntil(
          [&] {
            int status = 0;
            if (::waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
            return status_.has_value();
          },
          limit);
    }
    return status_;
  }

 private:
  pid_t pid_ = -1;
  int channel_ = -1;
  std::optional<WorkerChannelFrameReader> reader_;
  std::optional<int> status_;
};

// Sends `number` to `pid` from a process of its own, as a logout, a terminal or a user does.
void signalFromAnotherProcess(pid_t pid, int number) {
  const int status = testing::runTiedChild({.argv = {"kill", "-s", std::to_string(number), std::to_string(pid)}});
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "kill's wait status " << status;
}

std::string describeStatus(const std::optional<int>& status) {
  if (!status) return "still running";
  if (WIFSIGNALED(*status)) return "ended by signal " + std::to_string(WTERMSIG(*status));
  return "exited with " + std::to_string(WEXITSTATUS(*status));
}

class WorkerSignalTest : public ::testing::Test {
 protected:
  // Whether the worker logged that it left `number` to the application, once `count`
  // times in all.
  bool waitUntilLeftToTheApplication(int number, std::size_t count = 1) {
    return waitUntil([&] {
      std::size_t found = 0;
      for (const json& entry : workerEntries(workerLog_)) {
        if (entry.value("msg", "") == "native_worker_termination_signal_left_to_application" &&
            entry.value("signal", 0) == number) {
          ++found;
        }
      }
      return found >= count;
    });
  }

  worker_testing::ModelFiles files_;
  const fs::path workerLog_ = AppPaths::fromEnvironment().supportLogFolder / "app.log";
};

struct SignalCase {
  const char* name;
  int number;
  friend void PrintTo(const SignalCase& row, std::ostream* out) { *out << row.name; }
};

class WorkerSignalFromAnotherProcessTest : public WorkerSignalTest, public ::testing::WithParamInterface<SignalCase> {};

// A hangup, an interrupt or a termination sent to the worker by anyone but the
// application (a closed terminal, Ctrl+C, a logout) is the application's to act on: the
// worker finishes the transcription it is in the middle of, serves on, and exits as ever
// when the application closes the channel.
TEST_P(WorkerSignalFromAnotherProcessTest, TheWorkerServesOnAndEndsWithItsChannel) {
  const int number = GetParam().number;
  ChannelWorker worker;
  ASSERT_TRUE(worker.initialize(1, files_.configuration));
  HoldPoint hold;
  TranscriptionRequest held = transcription(NativeASRRequestKind::final, hold.sessionId());
  worker.send(2, NativeWorkerOperation::transcribeFinal, Codec::encode(wireRequest(held)));
  ASSERT_EQ(hold.waitUntilHeld(), worker.pid());

  signalFromAnotherProcess(worker.pid(), number);
  ASSERT_TRUE(waitUntilLeftToTheApplication(number)) << describeStatus(worker.waitForEnd(0ms));
  hold.release();
  const WorkerChannelReply finished = worker.nextReply();
  ASSERT_EQ(finished.messageId, 2u) << describeStatus(worker.waitForEnd(0ms));
  ASSERT_TRUE(finished.response.has_value()) << finished.errorCode.value_or("");
  EXPECT_TRUE(Codec::decode<NativeTranscriptionResponse>(*finished.response).accepted);
  const WorkerChannelReply next =
      worker.roundTrip(3, NativeWorkerOperation::transcribeFinal,
                       Codec::encode(wireRequest(transcription(NativeASRRequestKind::final))));
  EXPECT_EQ(next.messageId, 3u);
  EXPECT_TRUE(next.response.has_value());

  worker.closeChannel();
  const std::optional<int> status = worker.waitForEnd(20s);
  ASSERT_TRUE(status && WIFEXITED(*status)) << describeStatus(status);
  EXPECT_EQ(WEXITSTATUS(*status), 0);
}

INSTANTIATE_TEST_SUITE_P(Table, WorkerSignalFromAnotherProcessTest,
                         ::testing::Values(SignalCase{"Hangup", SIGHUP}, SignalCase{"Interrupt", SIGINT},
                                           SignalCase{"Termination", SIGTERM}),
                         [](const auto& info) { return std::string(info.param.name); });

// The application's own SIGTERM (its connection sends it after closing the channel, and
// when a worker will not go) ends the worker at once, by that signal, also after a
// logout's signals were left to the application. The grace here is an hour, so only the
// application's signal can end the worker within the wait.
TEST_F(WorkerSignalTest, TheApplicationsOwnSignalEndsTheWorkerAtOnce) {
  for (const bool afterALogout : {false, true}) {
    SCOPED_TRACE(afterALogout ? "after a logout's signals" : "alone");
    ChannelWorker worker(1h);
    ASSERT_TRUE(worker.initialize(1, files_.configuration));
    if (afterALogout) {
      signalFromAnotherProcess(worker.pid(), SIGTERM);
      signalFromAnotherProcess(worker.pid(), SIGHUP);
      ASSERT_TRUE(waitUntilLeftToTheApplication(SIGHUP)) << describeStatus(worker.waitForEnd(0ms));
    }
    ASSERT_EQ(::kill(worker.pid(), SIGTERM), 0);
    const std::optional<int> status = worker.waitForEnd(20s);
    ASSERT_TRUE(status && WIFSIGNALED(*status)) << describeStatus(status);
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
  }
}

// A worker whose application does not end it (it hangs in its quit, or was never asked
// to quit: a user's kill of the worker alone) still goes once the grace is over, by the
// first signal it was sent, with its channel still open.
TEST_F(WorkerSignalTest, AWorkerLeftToItsApplicationEndsByTheSignalOnceTheGraceIsOver) {
  ChannelWorker worker(200ms);
  ASSERT_TRUE(worker.initialize(1, files_.configuration));
  signalFromAnotherProcess(worker.pid(), SIGHUP);
  const std::optional<int> status = worker.waitForEnd(20s);
  ASSERT_TRUE(status && WIFSIGNALED(*status)) << describeStatus(status);
  EXPECT_EQ(WTERMSIG(*status), SIGHUP);
  std::vector<std::string> ending;
  for (const json& entry : workerEntries(workerLog_)) {
    const std::string message = entry.value("msg", "");
    if (message.starts_with("native_worker_termination")) {
      ending.push_back(message + " " + std::to_string(entry.value("signal", 0)) + " " + entry.value("lvl", ""));
    }
  }
  EXPECT_THAT(ending, ::testing::ElementsAre("native_worker_termination_signal_left_to_application 1 info",
                                             "native_worker_termination_grace_ended 1 info"));
}

TEST(ProductionWorkerProcessTest, RefusesToRunWithoutTheApplicationsChannel) {
  testing::TempHome home;
  const std::string command = std::string(MURMUREL_PRODUCTION_WORKER) + " 3>&- 2>/dev/null";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
}

}  // namespace
}  // namespace murmurel
