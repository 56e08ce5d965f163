/*
 * Tests NativeWorkerService against a real WorkerRuntime that runs fake whisper and polish
 * engines. Each test sends encoded payloads through one of the six operations and collects the
 * asynchronous reply through a promise. It then checks the reply and the support log lines the
 * service wrote, which are looked up by message name, usually the latest one. The fixture counts
 * requests started and replies delivered, so its destructor can require that each request was
 * answered exactly once after the service has drained.
 */
#include "worker/native_worker_service.h"

#include <chrono>
#include <cmath>
#include <future>
#include <limits>

#include <gtest/gtest.h>

#include "base/task_pool.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/protocol/native_runtime_payload_codec.h"
#include "worker/worker_runtime.h"
#include "worker/worker_test_engines.h"
#include "worker/worker_test_support.h"

namespace murmurel {
namespace {

using nlohmann::json;
using Codec = NativeRuntimePayloadCodec;
using worker_testing::waitUntil;
using worker_testing::FakePolish;
using worker_testing::FakeWhisper;
using worker_testing::Gate;
using worker_testing::LogFile;
using State = NativeRuntimeState;
using Operation = NativeWorkerOperation;

// The health the runtime is seeded with; tests compare against it to show that a request left the
// runtime's state untouched.
const NativeRuntimeHealth kStartHealth{State::ready, true, true, 3, std::nullopt};

// Exactly one of response and errorCode is expected to be set. loggedBeforeReply is captured
// inside the reply callback, so it shows which lines were already written when the reply went out.
struct Answer {
  std::optional<std::string> response;
  std::optional<std::string> errorCode;
  std::vector<std::string> loggedBeforeReply;  // the messages in the log when the reply came
};

// 1600 samples at 16000 Hz make a tenth of a second of constant audio; tests decode the result to
// JSON and alter single fields to build invalid variants.
std::string transcriptionRequest(NativeASRRequestKind kind) {
  NativeTranscriptionRequest r;
  r.requestId = "tr000001";
  r.sessionId = "sess0001";
  r.kind = kind;
  r.audioSampleData = Codec::encodeSamples(std::vector<float>(1600, 0.25f));
  r.sampleRate = 16000;
  return Codec::encode(r);
}

// The fake polish engine is expected to echo this text back, as RepliesGoOutAsRequestsFinish
// checks.
std::string encodedPolishRequest() {
  NativePolishRequest r;
  r.requestId = "po000001";
  r.text = "hello there";
  r.modeRawValue = "default";
  r.polishTimeoutMs = 20'000;
  return Codec::encode(r);
}

class ServiceTest : public ::testing::Test {
 protected:
  // Both fakes start loaded so requests reach the engines at once; the service shares this
  // runtime, logger and pool, so tests can inspect runtime state directly.
  ServiceTest() {
    whisper->loaded = true;
    polish->loaded = true;
    WorkerRuntimeOptions options;
    options.initialHealth = kStartHealth;
    runtime = std::make_shared<WorkerRuntime>(WorkerRuntimeEngines{.whisper = whisper, .polish = polish},
                                              std::chrono::milliseconds(500), log.logger,
                                              worker_testing::kSystemClocks, TaskPool::shared(),
                                              FileSystem::standard(), std::move(options));
    service = std::make_unique<NativeWorkerService>(runtime, log.logger, TaskPool::shared());
  }

  // The reset must come first: counting replies before in-flight requests finish could see fewer
  // replies than starts.
  ~ServiceTest() override {
    service.reset();  // waits for every request still running
    EXPECT_EQ(replies.load(), started.load()) << "every request is answered exactly once";
  }

  // Sends a request; the answer arrives later on the request's own thread.
  std::future<Answer> send(Operation operation, std::string payload) {
    // Shared because the reply lambda is copied into the service and may run after send returns; a
    // second set_value on the same promise would throw.
    auto promise = std::make_shared<std::promise<Answer>>();
    // Counted before dispatch, so a reply given synchronously can never make replies exceed
    // started.
    ++started;
    auto reply = [this, promise](std::optional<std::string> response, std::optional<std::string> code) {
      ++replies;
      promise->set_value(Answer{std::move(response), std::move(code), log.messages()});
    };
    switch (operation) {
      case Operation::initialize: service->initialize(std::move(payload), reply); break;
      case Operation::health: service->health(std::move(payload), reply); break;
      case Operation::transcribeFinal: service->transcribeFinal(std::move(payload), reply); break;
      case Operation::tryTranscribeEager: service->tryTranscribeEager(std::move(payload), reply); break;
      case Operation::polish: service->polish(std::move(payload), reply); break;
      case Operation::shutdown: service->shutdown(std::move(payload), reply); break;
    }
    return promise->get_future();
  }
  Answer call(Operation operation, std::string payload) { return send(operation, std::move(payload)).get(); }

  LogFile log;
  std::shared_ptr<FakeWhisper> whisper = std::make_shared<FakeWhisper>();
  std::shared_ptr<FakePolish> polish = std::make_shared<FakePolish>();
  std::shared_ptr<WorkerRuntime> runtime;
  std::unique_ptr<NativeWorkerService> service;
  // Atomic because replies arrive on the requests' own threads.
  std::atomic<int> started{0};
  std::atomic<int> replies{0};
};

TEST_F(ServiceTest, RequestsThatCannotBeReadAreRefusedBeforeTheRuntimeIsCalled) {
  struct Case {
    Operation operation;
    const char* operationName;
    std::string payload;
  };
  // Built from valid requests so that only one field is wrong: an unknown kind string, or a
  // missing required timeout.
  json eagerOfUnknownKind = json::parse(transcriptionRequest(NativeASRRequestKind::eager));
  eagerOfUnknownKind["kind"] = "urgent";
  json polishWithoutTimeout = json::parse(encodedPolishRequest());
  polishWithoutTimeout.erase("polishTimeoutMs");
  // The cases are a body without requestId, a configuration lacking its other fields, an empty
  // body, non-JSON text, a numeric requestId, and a shutdown without requestId.
  const Case cases[] = {
      {Operation::initialize, "initialize", "{}"},
      {Operation::initialize, "initialize", R"({"requestId":"A","configuration":{"protocolVersion":1}})"},
      {Operation::health, "health", ""},
      {Operation::health, "health", "not json"},
      {Operation::transcribeFinal, "transcribe_final", R"({"requestId":7})"},
      {Operation::tryTranscribeEager, "transcribe_eager", eagerOfUnknownKind.dump()},
      {Operation::polish, "polish", polishWithoutTimeout.dump()},
      {Operation::shutdown, "shutdown", R"({"reason":"bye"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    const Answer answer = call(c.operation, c.payload);
    EXPECT_FALSE(answer.response.has_value());
    EXPECT_EQ(answer.errorCode, "invalidPayload");
    // This local json shadows the fixture's started counter inside the loop.
    const json started = log.entries("native_worker_request_started").back();
    EXPECT_EQ(started["operation"], c.operationName);
    // The size of the raw payload as sent, so the empty health body logs 0.
    EXPECT_EQ(started["payload_bytes"], c.payload.size());
    const json failed = log.entries("native_worker_request_failed").back();
    EXPECT_EQ(failed["operation"], c.operationName);
    EXPECT_EQ(failed["error_code"], "invalidPayload");
    EXPECT_EQ(failed["lvl"], "error");
    EXPECT_EQ(answer.loggedBeforeReply.back(), "native_worker_request_failed") << "the log comes before the reply";
  }
  // Audio that does not hold whole samples is told apart from a broken document: the
  // worker is fine, only this request was not.
  json partialSamples = json::parse(transcriptionRequest(NativeASRRequestKind::final));
  partialSamples["audioSampleData"] = "AAAAAAA=";  // five bytes
  EXPECT_EQ(call(Operation::transcribeFinal, partialSamples.dump()).errorCode, "invalidSamplePayload");

  // An initialize that reached the runtime would log configuration reuse, so no such entry
  // confirms refusal happened before the runtime.
  EXPECT_EQ(runtime->currentHealth(), kStartHealth) << "no request reached the runtime";
  EXPECT_EQ(whisper->loadCalls + whisper->transcribeCalls + polish->polishCalls + polish->unloadCalls, 0);
  EXPECT_TRUE(log.entries("native_worker_configuration_reused").empty());
}

TEST_F(ServiceTest, Initialize) {
  // Without a configuration the runtime keeps its own, logging the reuse with the reason checked
  // below.
  Answer answer = call(Operation::initialize, R"({"requestId":"8C1B2D40-0000-4000-8000-000000000001"})");
  ASSERT_TRUE(answer.response.has_value());
  EXPECT_EQ(Codec::decode<NativeInitializeResponse>(*answer.response).health, kStartHealth);
  const auto reused = log.entries("native_worker_configuration_reused");
  ASSERT_EQ(reused.size(), 1u);
  EXPECT_EQ(reused[0]["fallback_reason"], "configuration_not_supplied");

  // With fixed model paths the configuration only feeds the handshake; its paths are
  // logged as given, before the runtime has judged them.
  worker_testing::ModelFiles files;
  NativeInitializeRequest request{"8C1B2D40-0000-4000-8000-000000000002", files.configuration};
  const std::string payload = Codec::encode(request);
  answer = call(Operation::initialize, payload);
  ASSERT_TRUE(answer.response.has_value());
  const NativeRuntimeHealth health = Codec::decode<NativeInitializeResponse>(*answer.response).health;
  ASSERT_TRUE(health.handshake.has_value());
  // The handshake echoes the lifecycle epoch from the supplied configuration.
  EXPECT_EQ(health.handshake->lifecycleEpoch, files.configuration.lifecycleEpoch);
  const json received = log.entries("native_worker_configuration_received").at(0);
  EXPECT_EQ(received["speech_model_path"], files.speech.string());
  EXPECT_EQ(received["vad_model_path"], files.vad.string());
  EXPECT_EQ(received["polish_model_path"], files.polish.string());
  const json succeeded = log.entries("native_worker_request_succeeded").back();
  EXPECT_EQ(succeeded["operation"], "initialize");
  // response_bytes is the encoded reply's exact length, as payload_bytes is the request's.
  EXPECT_EQ(succeeded["response_bytes"], answer.response->size());
  EXPECT_EQ(log.entries("native_worker_request_started").back()["payload_bytes"], payload.size());
}

// A health payload that carries a configuration is neither logged as received nor used to load the
// engine.
TEST_F(ServiceTest, HealthIsOnlyARead) {
  worker_testing::ModelFiles files;
  const std::string withConfiguration = Codec::encode(NativeInitializeRequest{"H", files.configuration});
  whisper->loaded = false;  // a health read must not load it
  Answer answer = call(Operation::health, withConfiguration);
  ASSERT_TRUE(answer.response.has_value());
  EXPECT_EQ(Codec::decode<NativeInitializeResponse>(*answer.response).health, kStartHealth);
  EXPECT_TRUE(log.entries("native_worker_configuration_received").empty());
  EXPECT_EQ(whisper->loadCalls, 0);

  // Answered in every state, shutdown included.
  whisper->loaded = true;
  // Unknown keys are tolerated in a shutdown request; only a missing requestId is refused.
  ASSERT_TRUE(call(Operation::shutdown, R"({"requestId":"S","extra":[1,2]})").response.has_value());
  answer = call(Operation::health, R"({"requestId":"H2"})");
  ASSERT_TRUE(answer.response.has_value());
  EXPECT_EQ(Codec::decode<NativeInitializeResponse>(*answer.response).health.state, State::shutdown);
}

TEST_F(ServiceTest, ShutdownAndWhatComesAfterIt) {
  const Answer answer = call(Operation::shutdown, R"({"requestId":"S","unknownKey":true})");
  ASSERT_TRUE(answer.response.has_value()) << answer.errorCode.value_or("");
  const auto response = Codec::decode<NativeShutdownResponse>(*answer.response);
  // clean is reported true when nothing was running at shutdown.
  EXPECT_TRUE(response.clean);
  EXPECT_EQ(response.health.state, State::shutdown);

  for (const auto& [operation, payload] : {std::pair{Operation::polish, encodedPolishRequest()},
                                          std::pair{Operation::transcribeFinal,
                                                    transcriptionRequest(NativeASRRequestKind::final)}}) {
    const Answer refused = call(operation, payload);
    // Each later work request is refused with shuttingDown and logged as a failure.
    EXPECT_EQ(refused.errorCode, "shuttingDown");
    EXPECT_EQ(log.entries("native_worker_request_failed").back()["error_code"], "shuttingDown");
  }
}

TEST_F(ServiceTest, TranscriptionOutcomes) {
  // A plain final transcription: its response has no skipped reason.
  Answer answer = call(Operation::transcribeFinal, transcriptionRequest(NativeASRRequestKind::final));
  ASSERT_TRUE(answer.response.has_value());
  EXPECT_TRUE(Codec::decode<NativeTranscriptionResponse>(*answer.response).accepted);
  json succeeded = log.entries("native_worker_request_succeeded").back();
  EXPECT_EQ(succeeded["operation"], "transcribe_final");
  EXPECT_EQ(succeeded["accepted"], true);
  EXPECT_EQ(succeeded["skipped_reason"], "");
  // A final request's budget is the default; the eager one later reports 250 ms.
  EXPECT_EQ(succeeded["asr_budget_ms"], WorkerRuntimeOptions::kDefaultFinalBudgetMs);
  EXPECT_EQ(succeeded["asr_budget_exceeded"], false);
  EXPECT_EQ(succeeded["response_bytes"], answer.response->size());

  // An engine's own error tells the application nothing beyond "workerUnavailable".
  whisper->onTranscribe([](std::stop_token, const TranscriptionRequest&,
                           const ASRSchedulerToken&) -> NativeTranscriptionResponse {
    throw std::runtime_error("/home/someone/models: segmentation of tensor 3 failed");
  });
  answer = call(Operation::transcribeFinal, transcriptionRequest(NativeASRRequestKind::final));
  EXPECT_EQ(answer.errorCode, "workerUnavailable");
  EXPECT_EQ(log.entries("native_worker_request_failed").back()["error_code"], "workerUnavailable");

  // A response that cannot be written: the work done stands, the grant was given back.
  whisper->onTranscribe([](std::stop_token, const TranscriptionRequest&, const ASRSchedulerToken& grant) {
    NativeTranscriptionResponse response = FakeWhisper::answer(grant);
    // NaN cannot be written as JSON, so encoding fails after the runtime has already succeeded.
    response.noSpeechProb = std::numeric_limits<float>::quiet_NaN();
    return response;
  });
  answer = call(Operation::transcribeFinal, transcriptionRequest(NativeASRRequestKind::final));
  EXPECT_EQ(answer.errorCode, "workerUnavailable");
  // Two successes: the plain request and this one; the throwing request does not count.
  EXPECT_EQ(log.entries("native_worker_asr_succeeded").size(), 2u) << "the runtime finished the request";
  // The scheduler holds no kind and no operation is active, so the grant was returned despite the
  // encoding failure.
  EXPECT_FALSE(runtime->asrScheduler().activeKind().has_value());
  EXPECT_EQ(runtime->activeNativeOperationCount(), 0u);

  // A request of kind final sent to the eager operation takes the eager road: it is
  // refused while another final request holds the engine, and that is a success.
  auto release = std::make_shared<Gate>();
  // holdTranscriptions keeps the fake inside transcribe until the gate opens; waiting for one
  // arrival ensures the held final owns the engine before the eager call is sent.
  auto entered = whisper->holdTranscriptions(release);
  auto held = send(Operation::transcribeFinal, transcriptionRequest(NativeASRRequestKind::final));
  entered->waitForArrivals(1);
  answer = call(Operation::tryTranscribeEager, transcriptionRequest(NativeASRRequestKind::final));
  ASSERT_TRUE(answer.response.has_value());
  const auto skipped = Codec::decode<NativeTranscriptionResponse>(*answer.response);
  EXPECT_EQ(skipped.skippedReason, "whisper busy");
  succeeded = log.entries("native_worker_request_succeeded").back();
  EXPECT_EQ(succeeded["operation"], "transcribe_eager");
  EXPECT_EQ(succeeded["accepted"], false);
  EXPECT_EQ(succeeded["skipped_reason"], "whisper busy");
  EXPECT_EQ(succeeded["asr_budget_ms"], 250);
  // Zero wait shows the eager path refuses at once rather than queueing behind the held request.
  EXPECT_EQ(succeeded["asr_wait_ms"], 0);
  // The skip log records the request's own kind, final, even though it took the eager road.
  EXPECT_EQ(log.entries("native_worker_asr_skipped").back()["kind"], "final");
  // Opening the gate lets the held request finish; otherwise the fixture destructor would block
  // draining it.
  release->open();
  EXPECT_TRUE(held.get().response.has_value());
}

TEST_F(ServiceTest, RepliesGoOutAsRequestsFinish) {
  auto release = std::make_shared<Gate>();
  auto entered = whisper->holdTranscriptions(release);
  auto longFinal = send(Operation::transcribeFinal, transcriptionRequest(NativeASRRequestKind::final));
  entered->waitForArrivals(1);

  // The polish request starts at once and is answered while the final one still runs.
  const Answer polished = call(Operation::polish, encodedPolishRequest());
  ASSERT_TRUE(polished.response.has_value());
  EXPECT_EQ(Codec::decode<NativePolishResponse>(*polished.response).text, "hello there");
  // A zero-length wait timing out proves the held final is still running after polish replied.
  EXPECT_EQ(longFinal.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The polish request's thread ends just after its reply.
  EXPECT_TRUE(waitUntil([&] { return service->runningRequestCount() == 1; }));

  release->open();
  EXPECT_TRUE(longFinal.get().response.has_value());
  // Both request threads have ended once the held final is answered.
  ASSERT_TRUE(waitUntil([&] { return service->runningRequestCount() == 0; }));
}

TEST_F(ServiceTest, PolishFailuresTravelAsTheirCodes) {
  // The fake throws while still loaded, which the runtime maps to polishRequestFailed.
  polish->onPolish([](std::stop_token, const NativePolishRequest&) -> NativePolishResponse {
    throw std::logic_error("tokenizer broke");
  });
  // The runtime maps the engine's error; the service passes the code on.
  EXPECT_EQ(call(Operation::polish, encodedPolishRequest()).errorCode, "polishRequestFailed");
  // Here the engine marks itself unloaded before throwing, and the runtime reports
  // polishUnavailable instead.
  polish->onPolish([&](std::stop_token, const NativePolishRequest&) -> NativePolishResponse {
    polish->loaded = false;
    throw std::logic_error("model gone");
  });
  EXPECT_EQ(call(Operation::polish, encodedPolishRequest()).errorCode, "polishUnavailable");
  // Each failure is logged once by the runtime, whichever code it produced.
  EXPECT_EQ(log.entries("native_worker_polish_failed").size(), 2u);
}

}  // namespace
}  // namespace murmurel
