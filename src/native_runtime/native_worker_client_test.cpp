/*
 * Tests NativeWorkerClient against a FakeTransport, which records each message and holds back the
 * platform's callbacks until the test delivers them, and against a ManualTimeoutScheduler, whose
 * time-outs run only when the test fires them. A client call blocks until its request ends, so
 * each one runs on its own thread through start(). The test then waits for the message or the
 * armed time-out before it replies, fails the message or fires. Outcomes are read from the
 * futures, the fake's counts, the client's connection state and exit count, and the captured log.
 * The fixture's start gate closes either through closeForGood or through an atomic flag its quit
 * callback reads, so both ways a quit is asked for can be tested.
 */
#include "native_runtime/native_worker_client.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <future>
#include <latch>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/uuid.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/protocol/native_runtime_payload_codec.h"
#include "native_runtime/test_support/coordinator_outcome.h"
#include "native_runtime/test_support/fake_native_worker.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"

namespace murmurel {
namespace {

using testing::LogCapture;
using testing::ManualTimeoutScheduler;
using testing::polishRequest;
using testing::readyHealth;
using ::testing::ElementsAre;

// A connection that records every message and whose platform callbacks (the error
// handlers of messages still waiting, and the invalidation handler) are held back
// until the test delivers them, as the platform delivers them on its own queues.
class FakeTransport final : public NativeWorkerClientTransport {
 public:
  // One entry per proxy call. It keeps the reply callback and the error handler of the proxy that
  // sent it; `finished` marks that reply or failMessage has taken it, so invalidate queues a
  // failure only for messages still waiting.
  struct Message {
    std::string method;
    std::string request;
    NativeWorkerProtocol::Reply reply;
    NativeWorkerTransportErrorHandler errorHandler;
    bool finished = false;
  };

  // When set, remoteProxy hands back nullptr, which the client takes as a proxy type mismatch and
  // answers without sending anything.
  bool giveNoProxy = false;
  // Runs inside the send call, for replies that arrive before it returns.
  std::function<void(Message&)> onSend;

  // Each call builds a new Proxy bound to the handler passed in, so every recorded message carries
  // the error handler of the request that asked for the proxy, as the client's per-request
  // handlers expect.
  std::shared_ptr<NativeWorkerProxying> remoteProxy(NativeWorkerTransportErrorHandler errorHandler) override {
    if (giveNoProxy) return nullptr;
    return std::make_shared<Proxy>(this, std::move(errorHandler));
  }

  // Counted only: a test tells which of two racing connections the client kept by which one was
  // resumed.
  void resume() override {
    std::lock_guard guard(mutex_);
    ++resumeCount_;
  }

  // Only the first call queues anything; later calls just raise the count. It queues a failure for
  // each unfinished message and then the invalidation handler, but none of them runs until
  // deliverPlatformEvents, so a test can place them after other requests.
  void invalidate() override {
    std::lock_guard guard(mutex_);
    if (invalidateCount_++ > 0) return;
    for (std::size_t i = 0; i < messages_.size(); ++i) {
      // Captures the index, not the message: the failure reads the message again when delivered,
      // and a reply given in between marks it finished without removing the queued failure.
      if (!messages_[i].finished) platformEvents_.push_back([this, i] { failMessage(i, "connection invalidated"); });
    }
    platformEvents_.push_back([this] { invoke(invalidationHandler_); });
  }

  void setInterruptionHandler(std::function<void()> handler) override { interruptionHandler_ = std::move(handler); }
  void setInvalidationHandler(std::function<void()> handler) override { invalidationHandler_ = std::move(handler); }

  // The platform's side.
  void deliverPlatformEvents() {
    // Swapped out under the lock and run outside it, because the events call failMessage, which
    // takes mutex_ again, and the client's handlers may call invalidate; std::mutex is not
    // recursive, so running them under the lock would deadlock.
    std::deque<std::function<void()>> events;
    {
      std::lock_guard guard(mutex_);
      events.swap(platformEvents_);
    }
    for (auto& event : events) event();
  }
  // Runs the interruption handler at once on the test thread, as a worker that goes away while
  // idle would make the platform do.
  void interrupt() { invoke(interruptionHandler_); }

  // Blocks until the request threads have sent `count` messages; record notifies after each one.
  void waitForMessages(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return messages_.size() >= count; });
  }
  // Returns a copy, so the caller can read or call its callbacks without holding the lock.
  Message message(std::size_t index) {
    std::lock_guard guard(mutex_);
    return messages_.at(index);
  }
  std::size_t messageCount() {
    std::lock_guard guard(mutex_);
    return messages_.size();
  }
  // Does not check `finished`: a reply after a time-out or an error still reaches the client,
  // which is how the tests produce duplicates. The callback is copied under the lock and called
  // outside it, as in failMessage.
  void reply(std::size_t index, std::optional<std::string> data, std::optional<std::string> code) {
    NativeWorkerProtocol::Reply callback;
    {
      std::lock_guard guard(mutex_);
      messages_.at(index).finished = true;
      callback = messages_.at(index).reply;
    }
    callback(std::move(data), std::move(code));
  }
  // The handler is called outside the lock because the client's error handler may invalidate this
  // same connection, and invalidate takes mutex_.
  void failMessage(std::size_t index, const std::string& description) {
    NativeWorkerTransportErrorHandler handler;
    {
      std::lock_guard guard(mutex_);
      messages_.at(index).finished = true;
      handler = messages_.at(index).errorHandler;
    }
    handler(NativeWorkerTransportError(description));
  }
  int resumeCount() {
    std::lock_guard guard(mutex_);
    return resumeCount_;
  }
  int invalidateCount() {
    std::lock_guard guard(mutex_);
    return invalidateCount_;
  }

 private:
  // Stands for the worker's remote object: each operation only records its method name, request
  // bytes and reply callback on the owning transport.
  class Proxy final : public NativeWorkerProxying {
   public:
    Proxy(FakeTransport* owner, NativeWorkerTransportErrorHandler errorHandler)
        : owner_(owner), errorHandler_(std::move(errorHandler)) {}
    void initialize(std::string request, Reply reply) override { record("initialize", request, reply); }
    void health(std::string request, Reply reply) override { record("health", request, reply); }
    void transcribeFinal(std::string request, Reply reply) override { record("transcribeFinal", request, reply); }
    void tryTranscribeEager(std::string request, Reply reply) override {
      record("tryTranscribeEager", request, reply);
    }
    void polish(std::string request, Reply reply) override { record("polish", request, reply); }
    void shutdown(std::string request, Reply reply) override { record("shutdown", request, reply); }

   private:
    // Moves the request bytes and the reply out of the client's call; the proxy's error handler is
    // copied, since every message sent through this proxy shares it.
    void record(const char* method, std::string& request, Reply& reply) {
      owner_->record(Message{method, std::move(request), std::move(reply), errorHandler_});
    }
    FakeTransport* owner_;
    NativeWorkerTransportErrorHandler errorHandler_;
  };

  // Stores the message and wakes waiters, then runs onSend on a copy outside the lock. It runs
  // inside the client's send, before the proxy call returns, so a reply, an error or a throw from
  // onSend lands before the client arms its time-out.
  void record(Message message) {
    std::size_t index;
    {
      std::lock_guard guard(mutex_);
      messages_.push_back(std::move(message));
      index = messages_.size() - 1;
    }
    changed_.notify_all();
    if (onSend) {
      Message copy = this->message(index);
      onSend(copy);
    }
  }

  // A handler the client never set is skipped rather than called empty.
  void invoke(const std::function<void()>& handler) {
    if (handler) handler();
  }

  // Guards messages_, platformEvents_ and both counts. The two handlers are set by the client
  // before it resumes the connection, and they are read without the lock.
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Message> messages_;
  std::deque<std::function<void()>> platformEvents_;
  std::function<void()> interruptionHandler_;
  std::function<void()> invalidationHandler_;
  int resumeCount_ = 0;
  int invalidateCount_ = 0;
};

// Two samples at 16000 Hz are 2/16000 s of audio, the small amount added to the 30 s base in the
// transcription time-outs checked below.
const std::vector<float> kTwoSamples{0.25f, -0.5f};

// A final-kind request with two samples at 16 kHz. Only the id varies, so concurrent requests can
// be told apart on the wire.
TranscriptionRequest transcriptionRequest(std::string id = "req00001") {
  TranscriptionRequest request;
  request.requestId = std::move(id);
  request.sessionId = "sess0001";
  request.kind = NativeASRRequestKind::final;
  request.samples = kTwoSamples;
  request.sampleRate = 16000;
  return request;
}

// What transcriptionRequest(id) must look like on the wire.
NativeTranscriptionRequest wireTranscriptionRequest(std::string id) {
  // Must hold the same fields as transcriptionRequest with the samples packed by the codec, as
  // wireRequest does; promptContext is left default on both sides.
  NativeTranscriptionRequest request;
  request.requestId = std::move(id);
  request.sessionId = "sess0001";
  request.kind = NativeASRRequestKind::final;
  request.audioSampleData = NativeRuntimePayloadCodec::encodeSamples(kTwoSamples);
  request.sampleRate = 16000;
  return request;
}

// A fixed response compared whole after a round trip through the codec, so every field set here
// must survive encoding.
NativeTranscriptionResponse transcriptionResponse() {
  NativeTranscriptionResponse response;
  response.accepted = true;
  response.text = "hello world";
  response.language = "en";
  response.noSpeechProb = 0.125f;
  response.asr.whisperMs = 42;
  return response;
}

// Each test gets a fresh client wired to the fixture's scheduler, start gate and transport
// factory; the connections the factory made are kept in order of creation.
class NativeWorkerClientTest : public ::testing::Test {
 protected:
  NativeWorkerClientTest() { client_ = makeClient(); }

  // The factory checks the service name against the configuration's default and runs
  // prepareTransport_ before the client sees the connection, so onSend or giveNoProxy is in place
  // before the first send. It then publishes the connection to waiting tests.
  std::shared_ptr<NativeWorkerClient> makeClient() {
    NativeWorkerClient::Configuration configuration;
    configuration.timeoutScheduler = scheduler_;
    configuration.startGate = startGate_;
    configuration.transportFactory = [this](const std::string& serviceName) {
      EXPECT_EQ(serviceName, "com.murmurel.app.NativeWorker");
      auto transport = std::make_shared<FakeTransport>();
      if (prepareTransport_) prepareTransport_(*transport);
      {
        std::lock_guard guard(transportsMutex_);
        transports_.push_back(transport);
      }
      transportsChanged_.notify_all();
      return transport;
    };
    return NativeWorkerClient::create(log_.logger(), std::move(configuration));
  }

  // Waits for the connection to be made: requests run on their own threads.
  std::shared_ptr<FakeTransport> transport(std::size_t index) {
    // Blocks until the factory has made connection `index`, since the request that makes it runs
    // on another thread.
    std::unique_lock lock(transportsMutex_);
    transportsChanged_.wait(lock, [&] { return transports_.size() > index; });
    return transports_.at(index);
  }
  std::size_t transportCount() {
    std::lock_guard guard(transportsMutex_);
    return transports_.size();
  }

  template <typename Call>
  auto start(Call call) {
    // std::launch::async forces a new thread, so the blocking client call cannot run lazily on the
    // test thread at get(); its exception is rethrown by get().
    return std::async(std::launch::async, std::move(call));
  }

  std::future<NativeTranscriptionResponse> startTranscription(std::string id = "req00001") {
    return start([this, id] { return client_->transcribeFinal({}, transcriptionRequest(id)); });
  }

  // The entries of the client, oldest first, as "message" or "message(reason)".
  std::vector<std::string> clientEvents() {
    // rfind with position 0 only matches at the start, so this keeps entries whose message begins
    // with the client's prefix. A reason field is appended in parentheses for exact sequence
    // checks.
    std::vector<std::string> events;
    for (const auto& entry : log_.entries()) {
      std::string message = entry["msg"];
      if (message.rfind("native_worker_client_", 0) != 0) continue;
      if (entry.contains("reason")) message += "(" + entry["reason"].get<std::string>() + ")";
      events.push_back(message);
    }
    return events;
  }

  LogCapture log_;
  // Records every scheduled time-out with its interval; nothing fires unless a test fires it.
  std::shared_ptr<ManualTimeoutScheduler> scheduler_ = std::make_shared<ManualTimeoutScheduler>();
  // Open unless a test asks for the quit: by its first step, or by a signal taken.
  std::atomic<bool> quitSignalled_{false};
  // Shared with the client through the configuration. Tests close it either with closeForGood or
  // by setting quitSignalled_, which the gate's callback reads on each check.
  std::shared_ptr<NativeRuntimeStartGate> startGate_ =
      std::make_shared<NativeRuntimeStartGate>([this] { return quitSignalled_.load(); });
  // Runs on the request's thread inside the factory; set it before starting the request it should
  // affect.
  std::function<void(FakeTransport&)> prepareTransport_;
  std::mutex transportsMutex_;
  std::condition_variable transportsChanged_;
  std::vector<std::shared_ptr<FakeTransport>> transports_;
  std::shared_ptr<NativeWorkerClient> client_;
};

// The first request logs request_started before connection_created, because the connection is made
// after the started entry. The interval is 30 + 2/16000 = 30.000125 s. The reply cancels the
// time-out, and the second request reuses connection 0 without resuming it again.
TEST_F(NativeWorkerClientTest, TranscriptionRoundTripUsesOneCachedConnection) {
  auto first = startTranscription("first");
  scheduler_->waitForScheduled(1);
  EXPECT_DOUBLE_EQ(scheduler_->interval(0), 30.0 + 2.0 / 16000);  // two samples of audio
  const auto sent = transport(0)->message(0);
  EXPECT_EQ(sent.method, "transcribeFinal");
  EXPECT_EQ(NativeRuntimePayloadCodec::decode<NativeTranscriptionRequest>(sent.request),
            wireTranscriptionRequest("first"));
  transport(0)->reply(0, NativeRuntimePayloadCodec::encode(transcriptionResponse()), std::nullopt);
  EXPECT_EQ(first.get(), transcriptionResponse());
  EXPECT_TRUE(scheduler_->isCancelled(0));

  auto second = start([this] { return client_->tryTranscribeEager({}, transcriptionRequest("second")); });
  // Two messages, since the first request's message stays recorded on the same connection.
  transport(0)->waitForMessages(2);
  EXPECT_EQ(transport(0)->message(1).method, "tryTranscribeEager");
  transport(0)->reply(1, NativeRuntimePayloadCodec::encode(transcriptionResponse()), std::nullopt);
  second.get();

  EXPECT_EQ(transportCount(), 1u);
  EXPECT_EQ(transport(0)->resumeCount(), 1);
  EXPECT_EQ(client_->workerConnectionState(), "connected");
  EXPECT_THAT(clientEvents(), ElementsAre("native_worker_client_request_started",
                                          "native_worker_client_connection_created",
                                          "native_worker_client_request_completed",
                                          "native_worker_client_request_started",
                                          "native_worker_client_request_completed"));
  const auto completed = log_.withMessage("native_worker_client_request_completed");
  EXPECT_EQ(completed[0]["operation"], "transcribe_final");
  EXPECT_EQ(completed[0]["lvl"], "info");
  EXPECT_EQ(completed[1]["operation"], "try_transcribe_eager");
  EXPECT_EQ(log_.withMessage("native_worker_client_connection_created")[0]["service_name"],
            "com.murmurel.app.NativeWorker");
}

// onSend replies while the proxy call is still running, so the request is already finished when
// the client checks it, and no time-out is ever scheduled. The call can run on the test thread
// because it never waits.
TEST_F(NativeWorkerClientTest, ReplyDuringTheSendArmsNoTimeout) {
  prepareTransport_ = [](FakeTransport& transport) {
    transport.onSend = [](FakeTransport::Message& message) {
      message.reply(NativeRuntimePayloadCodec::encode(transcriptionResponse()), std::nullopt);
    };
  };
  EXPECT_EQ(client_->transcribeFinal({}, transcriptionRequest()), transcriptionResponse());
  EXPECT_EQ(scheduler_->scheduledCount(), 0u);
}

// One reply shape and what the client must make of it: the error or failure thrown, the log entry
// with its level, whether it carries known_worker_error, and whether it carries the "err" text.
struct ReplyCase {
  const char* name;
  std::optional<std::string> data;
  std::optional<std::string> code;
  // Expected outcome: a NativeRuntimeError case, or a NativeFailure message.
  std::optional<NativeRuntimeError> error;
  std::optional<std::string> failureMessage;
  const char* event;
  const char* level;
  std::optional<bool> knownWorkerError;
  bool hasError;
};

class NativeWorkerClientReplyTest : public NativeWorkerClientTest,
                                    public ::testing::WithParamInterface<ReplyCase> {};

// Polish is the operation here, and the success case decodes kPolished. Waiting for the armed
// time-out ensures the message is sent before the reply arrives, so each case can also check that
// its reply cancelled the time-out. No reply shape invalidates the connection.
TEST_P(NativeWorkerClientReplyTest, SortsTheReplyAndLeavesTheConnectionAlone) {
  const ReplyCase& c = GetParam();
  auto call = start([this] { return client_->polish({}, polishRequest()); });
  scheduler_->waitForScheduled(1);
  transport(0)->reply(0, c.data, c.code);

  // Neither an error nor a failure message expected: the reply is a polish document that must
  // decode to exactly this response.
  if (!c.error && !c.failureMessage) {
    EXPECT_EQ(call.get(), (NativePolishResponse{"polished", 12, std::nullopt}));
  } else if (c.error) {
    try {
      call.get();
      ADD_FAILURE() << "no error";
    } catch (const NativeRuntimeException& error) {
      EXPECT_EQ(error.error(), *c.error);
    }
  } else {
    try {
      call.get();
      ADD_FAILURE() << "no error";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure, NativeFailure(NativeRuntimeError::workerUnavailable, *c.failureMessage));
    }
  }

  EXPECT_TRUE(scheduler_->isCancelled(0));
  EXPECT_EQ(transport(0)->invalidateCount(), 0);
  EXPECT_EQ(client_->workerConnectionState(), "connected");
  const auto entries = log_.withMessage(c.event);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0]["lvl"], c.level);
  EXPECT_EQ(entries[0]["operation"], "polish");
  // Only decode failures log an error text; the other failure entries carry structured data alone.
  EXPECT_EQ(entries[0].contains("err"), c.hasError);
  if (c.knownWorkerError) {
    EXPECT_EQ(entries[0]["known_worker_error"], *c.knownWorkerError);
  }
  // The worker's code text never reaches the log.
  if (c.code) {
    // Scans each entry's whole dump for the code, including cases where the code maps to no known
    // error and becomes the failure's message.
    for (const auto& entry : log_.entries()) EXPECT_EQ(entry.dump().find(*c.code), std::string::npos);
  }
}

const std::string kPolished = R"({"text":"polished","llmMs":12})";

// codeInOtherCase shows the lookup of worker codes is case-sensitive: "PolishUnavailable" is
// unknown and becomes a workerUnavailable failure carrying that text. emptyDocument is a present
// but empty string, so the document branch is taken and decoding fails. The last two fail decoding
// because a key is missing or because the document belongs to another operation.
INSTANTIATE_TEST_SUITE_P(
    Replies, NativeWorkerClientReplyTest,
    ::testing::Values(
        ReplyCase{"document", kPolished, std::nullopt, std::nullopt, std::nullopt,
                  "native_worker_client_request_completed", "info", std::nullopt, false},
        ReplyCase{"documentAndCode", kPolished, "polishUnavailable", NativeRuntimeError::invalidPayload, std::nullopt,
                  "native_worker_client_invalid_reply", "warn", std::nullopt, false},
        ReplyCase{"knownCode", std::nullopt, "polishUnavailable", NativeRuntimeError::polishUnavailable, std::nullopt,
                  "native_worker_client_request_failed", "warn", true, false},
        ReplyCase{"timedOutCode", std::nullopt, "requestTimedOut", NativeRuntimeError::requestTimedOut, std::nullopt,
                  "native_worker_client_request_failed", "warn", true, false},
        ReplyCase{"codeInOtherCase", std::nullopt, "PolishUnavailable", std::nullopt, "PolishUnavailable",
                  "native_worker_client_request_failed", "warn", false, false},
        ReplyCase{"unknownCode", std::nullopt, "workerOnFire", std::nullopt, "workerOnFire",
                  "native_worker_client_request_failed", "warn", false, false},
        ReplyCase{"neither", std::nullopt, std::nullopt, NativeRuntimeError::invalidPayload, std::nullopt,
                  "native_worker_client_empty_response", "warn", std::nullopt, false},
        ReplyCase{"emptyDocument", std::string(), std::nullopt, NativeRuntimeError::invalidPayload, std::nullopt,
                  "native_worker_client_response_decode_failed", "warn", std::nullopt, true},
        ReplyCase{"missingKey", R"({"text":"polished"})", std::nullopt, NativeRuntimeError::invalidPayload,
                  std::nullopt, "native_worker_client_response_decode_failed", "warn", std::nullopt, true},
        ReplyCase{"otherOperationsResponse", R"({"health":{"state":"ready","whisperLoaded":true,)"
                                             R"("polishAvailable":true,"workerRestartCount":0}})",
                  std::nullopt, NativeRuntimeError::invalidPayload, std::nullopt,
                  "native_worker_client_response_decode_failed", "warn", std::nullopt, true}),
    [](const ::testing::TestParamInfo<ReplyCase>& info) { return info.param.name; });

// An operation, the interval its time-out must be armed with, and whether firing it drops the
// connection.
struct TimeoutCase {
  const char* operation;
  double interval;
  bool invalidates;
};

class NativeWorkerClientTimeoutTest : public NativeWorkerClientTest,
                                      public ::testing::WithParamInterface<TimeoutCase> {
 protected:
  // The polish asks for 25000 ms, above the 20 s bound, so its time-out shows the clamp. The
  // future is void because only the thrown time-out matters here.
  std::future<void> startOperation(const std::string& operation) {
    return start([this, operation] {
      if (operation == "initialize") client_->initialize({}, std::nullopt);
      if (operation == "transcribe_final") client_->transcribeFinal({}, transcriptionRequest());
      if (operation == "try_transcribe_eager") client_->tryTranscribeEager({}, transcriptionRequest());
      if (operation == "polish") client_->polish({}, polishRequest(25'000));
      if (operation == "shutdown") client_->shutdown({});
    });
  }
};

// For every operation, firing the time-out fails the caller with requestTimedOut. Afterwards the
// connection is dropped or kept as the row says, and a reply arriving late is logged once as a
// duplicate.
TEST_P(NativeWorkerClientTimeoutTest, TimeoutFailsTheCallerAndTheLateReplyIsADuplicate) {
  const TimeoutCase& c = GetParam();
  auto call = startOperation(c.operation);
  scheduler_->waitForScheduled(1);
  EXPECT_DOUBLE_EQ(scheduler_->interval(0), c.interval);

  ASSERT_TRUE(scheduler_->fire(0));
  try {
    call.get();
    ADD_FAILURE() << "no time-out";
  } catch (const NativeRuntimeException& error) {
    EXPECT_EQ(error.error(), NativeRuntimeError::requestTimedOut);
  }

  const auto timedOut = log_.withMessage("native_worker_client_request_timed_out");
  ASSERT_EQ(timedOut.size(), 1u);
  EXPECT_EQ(timedOut[0]["lvl"], "warn");
  EXPECT_EQ(timedOut[0]["operation"], c.operation);
  EXPECT_EQ(timedOut[0]["timeout_phase"], std::string(c.operation) == "polish" ? "polish_request" : "request");
  EXPECT_EQ(timedOut[0]["request_outcome"], "timeout");
  EXPECT_EQ(timedOut[0]["connection_invalidated"], c.invalidates);
  EXPECT_EQ(transport(0)->invalidateCount(), c.invalidates ? 1 : 0);
  EXPECT_EQ(client_->workerConnectionState(), c.invalidates ? "disconnected" : "connected");

  // The worker answers after all: the reply is decoded and dropped.
  transport(0)->reply(0, R"({"text":"late","llmMs":1})", std::nullopt);
  // The late document is polish-shaped, so for other operations it fails to decode; either way the
  // request has already ended, and one duplicate entry is expected per operation.
  const auto duplicates = log_.withMessage("native_worker_client_duplicate_reply_ignored");
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_EQ(duplicates[0]["operation"], c.operation);

  // The next request makes a new connection only if the time-out dropped the old one.
  auto next = startTranscription();
  // After an invalidating time-out the next request makes connection 1 and its message is index 0;
  // otherwise it reuses connection 0, where it is the second message.
  const std::size_t expectedTransport = c.invalidates ? 1 : 0;
  transport(expectedTransport)->waitForMessages(c.invalidates ? 1 : 2);
  transport(expectedTransport)
      ->reply(c.invalidates ? 0 : 1, NativeRuntimePayloadCodec::encode(transcriptionResponse()), std::nullopt);
  next.get();
  EXPECT_EQ(transportCount(), c.invalidates ? 2u : 1u);
  EXPECT_EQ(log_.count("native_worker_client_connection_created"), c.invalidates ? 2u : 1u);
  if (c.invalidates) {
    EXPECT_EQ(log_.withMessage("native_worker_client_connection_invalidated")[0]["reason"], "request_timeout");
  }
}

// Intervals: the 30 s base, the base plus 2/16000 s of audio for both transcriptions, the polish
// clamped from 25 s to 20 s, and the 2 s shutdown bound.
INSTANTIATE_TEST_SUITE_P(Operations, NativeWorkerClientTimeoutTest,
                         ::testing::Values(TimeoutCase{"initialize", 30, true},
                                           TimeoutCase{"transcribe_final", 30 + 2.0 / 16000, true},
                                           TimeoutCase{"try_transcribe_eager", 30 + 2.0 / 16000, true},
                                           TimeoutCase{"polish", 20, false}, TimeoutCase{"shutdown", 2, true}),
                         [](const ::testing::TestParamInfo<TimeoutCase>& info) {
                           // gtest parameter names must be alphanumeric, so the underscores in
                           // operation names are erased.
                           std::string name = info.param.operation;
                           std::erase(name, '_');
                           return name;
                         });

TEST(NativeWorkerClientPolishTimeoutTest, ClampsTheRequestsOwnTimeout) {
  constexpr auto kMin = std::numeric_limits<std::int64_t>::min();
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  // The milliseconds are divided by 1000 and clamped to [0.001, 20]. The minimum int64, -5 and 0
  // all rise to 0.001, while 1 ms is exactly 0.001; 20001 ms is 20.001 s and falls to 20, and so
  // does the maximum int64.
  const std::vector<std::pair<std::int64_t, double>> cases = {
      {kMin, 0.001}, {-5, 0.001}, {0, 0.001}, {1, 0.001},  {2, 0.002},
      {1500, 1.5},   {19999, 19.999}, {20000, 20}, {20001, 20}, {kMax, 20},
  };
  for (const auto& [milliseconds, seconds] : cases) {
    EXPECT_DOUBLE_EQ(NativeWorkerClient::polishTimeoutInterval(milliseconds, 20), seconds) << milliseconds;
  }
}

TEST(NativeWorkerClientTranscriptionTimeoutTest, AddsTheDurationOfTheAudioToTheBase) {
  struct Case {
    const char* name;
    std::size_t sampleCount;
    std::int64_t sampleRate;
    double seconds;
  };
  // The base plus samples divided by rate: 1,920,000 samples at 16000 Hz are 120 s, giving 150;
  // 9,600,000 are 600 s, giving 630; 48000 at 48 kHz are 1 s, giving 31. A rate of 0 skips the
  // division and returns 30.
  const Case cases[] = {
      {"no audio", 0, 16000, 30},
      {"two minutes at 16 kHz", 120 * 16000, 16000, 150},
      {"the longest recording, ten minutes", 600 * 16000, 16000, 630},
      {"one second at 48 kHz", 48000, 48000, 31},
      {"no sample rate: the base alone", 16000, 0, 30},
  };
  // One zero-filled buffer as long as the longest case; each case takes a prefix of it, so no case
  // allocates its own audio.
  const std::vector<float> audio(600 * 16000);
  for (const auto& c : cases) {
    TranscriptionRequest request = transcriptionRequest();
    request.samples = std::span(audio).first(c.sampleCount);
    request.sampleRate = c.sampleRate;
    EXPECT_DOUBLE_EQ(NativeWorkerClient::transcriptionTimeoutInterval(request, 30), c.seconds) << c.name;
  }
}

// 1500 ms becomes 1.5 s, inside the 20 s bound, so the request's own time-out is used unchanged.
TEST_F(NativeWorkerClientTest, PolishIsArmedWithItsClampedTimeout) {
  auto call = start([this] { return client_->polish({}, polishRequest(1500)); });
  scheduler_->waitForScheduled(1);
  EXPECT_DOUBLE_EQ(scheduler_->interval(0), 1.5);
  transport(0)->reply(0, kPolished, std::nullopt);
  call.get();
}

// With no proxy the request ends before anything is sent, so the direct call returns without
// waiting. There is no message and no time-out. The connection is invalidated as proxy_missing and
// logged as a warning, because neither shutdown nor a quit explains it; the mismatch itself is
// logged at error.
TEST_F(NativeWorkerClientTest, MissingProxyFailsAndDropsTheConnectionWithoutSending) {
  prepareTransport_ = [](FakeTransport& transport) { transport.giveNoProxy = true; };
  try {
    client_->transcribeFinal({}, transcriptionRequest());
    ADD_FAILURE() << "no error";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure, NativeFailure(NativeRuntimeError::workerUnavailable, "Native worker proxy type mismatch"));
  }
  EXPECT_EQ(transport(0)->messageCount(), 0u);
  EXPECT_EQ(transport(0)->invalidateCount(), 1);
  EXPECT_EQ(scheduler_->scheduledCount(), 0u);
  EXPECT_EQ(client_->workerConnectionState(), "disconnected");
  const auto mismatch = log_.withMessage("native_worker_client_proxy_type_mismatch");
  ASSERT_EQ(mismatch.size(), 1u);
  EXPECT_EQ(mismatch[0]["lvl"], "error");
  EXPECT_EQ(mismatch[0]["operation"], "transcribe_final");
  const auto invalidated = log_.withMessage("native_worker_client_connection_invalidated");
  ASSERT_EQ(invalidated.size(), 1u);
  EXPECT_EQ(invalidated[0]["reason"], "proxy_missing");
  EXPECT_EQ(invalidated[0]["connection_invalidated"], true);
  EXPECT_EQ(invalidated[0]["lvl"], "warn");
}

// failMessage runs the message's error handler on the test thread. With the gate open, the request
// fails with workerUnavailable and the connection is invalidated as proxy_error with the
// platform's text in "err", so the next request gets connection 1.
TEST_F(NativeWorkerClientTest, PlatformErrorFailsTheRequestAndTheNextOneGetsAFreshConnection) {
  auto call = startTranscription();
  scheduler_->waitForScheduled(1);
  transport(0)->failMessage(0, "The connection to the worker was interrupted");
  try {
    call.get();
    ADD_FAILURE() << "no error";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure, NativeFailure(NativeRuntimeError::workerUnavailable, "Native worker proxy unavailable"));
  }
  EXPECT_TRUE(scheduler_->isCancelled(0));
  const auto proxyError = log_.withMessage("native_worker_client_proxy_error");
  ASSERT_EQ(proxyError.size(), 1u);
  EXPECT_EQ(proxyError[0]["err"], "The connection to the worker was interrupted");
  EXPECT_EQ(proxyError[0]["operation"], "transcribe_final");
  EXPECT_EQ(log_.withMessage("native_worker_client_connection_invalidated")[0]["reason"], "proxy_error");
  EXPECT_EQ(client_->workerConnectionState(), "disconnected");

  auto next = startTranscription();
  transport(1)->waitForMessages(1);
  transport(1)->reply(0, NativeRuntimePayloadCodec::encode(transcriptionResponse()), std::nullopt);
  next.get();
}

// The connection refused to start the worker the request needed (the quit has begun):
// the request fails with shuttingDown at once, which is logged at info only, and the
// connection, of no use without a worker, is no longer held. It is not ended either, so
// another request waiting on it is refused on its own rather than failed as cut off.
TEST_F(NativeWorkerClientTest, ARefusedStartIsTheQuitsRefusalAndDropsTheConnection) {
  // onSend refuses the start inside the send. The client then only forgets the connection: it is
  // not invalidated, no time-out is armed, and the exit count stays zero because the platform's
  // handlers never ran. Each of the two requests therefore makes its own connection.
  prepareTransport_ = [](FakeTransport& transport) {
    transport.onSend = [](FakeTransport::Message& message) {
      message.errorHandler(NativeWorkerStartRefusedError("Starting the worker was refused"));
    };
  };
  // Each id is copied into `id`, since the braced list holds string literals, not strings.
  for (const std::string id : {"req00001", "req00002"}) {
    EXPECT_EQ(testing::outcomeOf([&] { client_->transcribeFinal({}, transcriptionRequest(id)); }), "shuttingDown");
    EXPECT_EQ(client_->workerConnectionState(), "disconnected");
  }
  EXPECT_EQ(transportCount(), 2u);
  EXPECT_EQ(transport(0)->invalidateCount(), 0);
  EXPECT_EQ(client_->workerExitCount(), 0u);
  EXPECT_EQ(scheduler_->scheduledCount(), 0u);
  // Every entry, including request_started and connection_created, must be at info: a refused
  // start is no fault at any point.
  for (const auto& entry : log_.entries()) EXPECT_EQ(entry["lvl"], "info") << entry.dump();
  EXPECT_EQ(log_.withMessage("native_worker_client_start_refused").at(1)["operation"], "transcribe_final");
}

// How the application stands when its worker goes away: no quit asked for, or a quit
// asked for by its first step or by a termination signal taken before that step.
struct WorkerLossCase {
  // notAsked leaves the gate open; firstStep closes it for good; signalTaken only sets the flag
  // the gate's callback reads.
  enum class Quit { notAsked, firstStep, signalTaken };
  const char* name;
  Quit quit;

  // Gives gtest the row's name when it prints a parameter in a failure message.
  friend void PrintTo(const WorkerLossCase& row, std::ostream* out) { *out << row.name; }
};

class NativeWorkerClientWorkerLossTest : public NativeWorkerClientTest,
                                         public ::testing::WithParamInterface<WorkerLossCase> {
 protected:
  bool quitAsked() const { return GetParam().quit != WorkerLossCase::Quit::notAsked; }
  // Called after the request is under way but before the loss, so the gate is read at the moment
  // the worker goes away, not when the request started.
  void standAsTheRowSays() {
    if (GetParam().quit == WorkerLossCase::Quit::firstStep) startGate_->closeForGood();
    if (GetParam().quit == WorkerLossCase::Quit::signalTaken) quitSignalled_ = true;
  }
  // The level a loss is logged at, and whether the entry says the quit stopped it.
  void expectLoggedAsTheRowSays(const std::string& message) {
    // Exactly one entry is expected. It is at info with stopped_by_quit true once a quit was asked
    // for, and at warn without the field otherwise; value() supplies false when the field is
    // absent.
    const auto entries = log_.withMessage(message);
    ASSERT_EQ(entries.size(), 1u) << message;
    EXPECT_EQ(entries[0]["lvl"], quitAsked() ? "info" : "warn") << entries[0].dump();
    EXPECT_EQ(entries[0].value("stopped_by_quit", false), quitAsked()) << entries[0].dump();
  }
  void expectNothingAboveInfoOnceTheQuitWasAsked() {
    if (!quitAsked()) return;
    for (const auto& entry : log_.entries()) EXPECT_EQ(entry["lvl"], "info") << entry.dump();
  }
};

// The worker goes away with a transcription under way. Once the quit was asked for it went
// with the quit (a logout or a closed terminal signalled it too, or the session's end
// killed it): the request is stopped by the quit as one whose worker the quit refused to
// start is, with shuttingDown, and the connection's end is logged at info. Before that it
// is the fault it always was.
TEST_P(NativeWorkerClientWorkerLossTest, AWorkerLostUnderARequest) {
  // The error handler reads the gate: shuttingDown once the quit was asked for, workerUnavailable
  // before it. The time-out is cancelled either way and the connection is invalidated once.
  // Delivering the queued invalidation afterwards reaches a cache already cleared, so it is logged
  // only as a stale handler, at info.
  auto call = startTranscription();
  scheduler_->waitForScheduled(1);
  standAsTheRowSays();
  transport(0)->failMessage(0, "The connection to the worker was interrupted");
  EXPECT_EQ(testing::outcomeOf([&] { call.get(); }), quitAsked() ? "shuttingDown" : "workerUnavailable");
  EXPECT_TRUE(scheduler_->isCancelled(0));
  EXPECT_EQ(transport(0)->invalidateCount(), 1);
  EXPECT_EQ(client_->workerConnectionState(), "disconnected");
  expectLoggedAsTheRowSays("native_worker_client_proxy_error");
  EXPECT_EQ(log_.withMessage("native_worker_client_proxy_error")[0]["err"], "The connection to the worker was interrupted");
  expectLoggedAsTheRowSays("native_worker_client_connection_invalidated");
  EXPECT_EQ(log_.withMessage("native_worker_client_connection_invalidated")[0]["reason"], "proxy_error");
  transport(0)->deliverPlatformEvents();
  expectNothingAboveInfoOnceTheQuitWasAsked();
}

// The worker goes away while nothing waits for it.
TEST_P(NativeWorkerClientWorkerLossTest, AWorkerLostWhileIdle) {
  // The request completes first, so nothing is waiting. The interruption then goes through
  // clearCachedTransport, which raises the exit count whatever the gate says and logs the clearing
  // as the row says.
  auto call = startTranscription();
  transport(0)->waitForMessages(1);
  transport(0)->reply(0, NativeRuntimePayloadCodec::encode(transcriptionResponse()), std::nullopt);
  call.get();
  standAsTheRowSays();
  transport(0)->interrupt();
  EXPECT_EQ(client_->workerConnectionState(), "disconnected");
  // Either way the worker is gone: the coordinator still learns it from the count.
  EXPECT_EQ(client_->workerExitCount(), 1u);
  expectLoggedAsTheRowSays("native_worker_client_connection_cleared");
  EXPECT_EQ(log_.withMessage("native_worker_client_connection_cleared")[0]["reason"], "interrupted");
  expectNothingAboveInfoOnceTheQuitWasAsked();
}

INSTANTIATE_TEST_SUITE_P(Table, NativeWorkerClientWorkerLossTest,
                         ::testing::Values(WorkerLossCase{"NoQuit", WorkerLossCase::Quit::notAsked},
                                           WorkerLossCase{"QuitsFirstStep", WorkerLossCase::Quit::firstStep},
                                           WorkerLossCase{"SignalTaken", WorkerLossCase::Quit::signalTaken}),
                         [](const auto& info) { return std::string(info.param.name); });

// A transcription times out while a polish waits on the same connection, and a third
// request has already made a newer connection when the platform reports the waiting
// messages: the timed-out one only leaves a duplicate, the polish fails, and the newer
// connection stays cached.
TEST_F(NativeWorkerClientTest, InvalidationByATimeoutFailsTheOtherWaitingRequestOnly) {
  // The transcription's time-out invalidates connection 0, which queues failures for both waiting
  // messages plus the invalidation handler. The third request meanwhile makes connection 1. On
  // delivery, the transcription's failure is a duplicate and the polish fails as proxy_error. Its
  // forgetTransport leaves connection 1 cached because connection 0 is no longer there, and the
  // invalidation handler finds a different connection cached, so it is ignored as stale.
  auto transcription = startTranscription();
  scheduler_->waitForScheduled(1);
  auto polish = start([this] { return client_->polish({}, polishRequest()); });
  scheduler_->waitForScheduled(2);

  ASSERT_TRUE(scheduler_->fire(0));
  // Any NativeRuntimeException will do here; the time-out's error case is checked in the
  // parameterized time-out test.
  EXPECT_THROW(transcription.get(), NativeRuntimeException);

  auto third = startTranscription("third");
  scheduler_->waitForScheduled(3);
  // Firing the transcription's time-out dropped connection 0 from the cache, so the third request
  // had to make a second connection.
  EXPECT_EQ(transportCount(), 2u);

  transport(0)->deliverPlatformEvents();
  try {
    polish.get();
    ADD_FAILURE() << "no error";
  } catch (const NativeFailure& failure) {
    EXPECT_EQ(failure.message(), "Native worker proxy unavailable");
  }
  EXPECT_EQ(client_->workerConnectionState(), "connected");
  transport(1)->reply(0, NativeRuntimePayloadCodec::encode(transcriptionResponse()), std::nullopt);
  third.get();

  const auto duplicates = log_.withMessage("native_worker_client_duplicate_reply_ignored");
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_EQ(duplicates[0]["operation"], "transcribe_final");
  std::vector<std::string> reasons;
  for (const auto& entry : log_.withMessage("native_worker_client_connection_invalidated")) {
    reasons.push_back(entry["reason"]);
  }
  EXPECT_THAT(reasons, ElementsAre("request_timeout", "proxy_error"));
  EXPECT_EQ(log_.withMessage("native_worker_client_stale_connection_handler_ignored")[0]["reason"], "invalidated");
  EXPECT_EQ(log_.count("native_worker_client_connection_cleared"), 0u);
}

// Both requests carry ids from makeUuidString. The test checks 36 characters, a parse round trip
// back to the same text, and two different ids. After the shutdown's reply the connection is
// invalidated at info. Both messages were answered, so delivery runs only the invalidation
// handler, which is stale and leaves the exit count at zero.
TEST_F(NativeWorkerClientTest, InitializeAndShutdownSendFreshUuidsAndShutdownEndsTheConnection) {
  NativeModelRuntimeConfiguration configuration;
  configuration.appBuild = "7";
  configuration.expectedWorkerBuild = "7";
  configuration.catalogFingerprint = "abc";
  configuration.lifecycleID = Uuid::random();
  configuration.speechModelPath = "/models/speech.bin";
  configuration.vadModelPath = "/models/vad.bin";
  configuration.polishModelPath = "/models/polish.bin";

  auto initialize = start([&] { return client_->initialize({}, configuration); });
  transport(0)->waitForMessages(1);
  const auto sentInitialize = transport(0)->message(0);
  EXPECT_EQ(sentInitialize.method, "initialize");
  const auto initializeRequest = NativeRuntimePayloadCodec::decode<NativeInitializeRequest>(sentInitialize.request);
  EXPECT_EQ(initializeRequest.configuration, configuration);
  EXPECT_EQ(initializeRequest.requestId.size(), 36u);
  EXPECT_EQ(Uuid::parse(initializeRequest.requestId)->toString(), initializeRequest.requestId);
  transport(0)->reply(0, NativeRuntimePayloadCodec::encode(NativeInitializeResponse{readyHealth(3)}), std::nullopt);
  EXPECT_EQ(initialize.get(), readyHealth(3));

  auto shutdown = start([this] { return client_->shutdown({}); });
  transport(0)->waitForMessages(2);
  const auto sentShutdown = transport(0)->message(1);
  EXPECT_EQ(sentShutdown.method, "shutdown");
  const auto shutdownRequest = NativeRuntimePayloadCodec::decode<NativeShutdownRequest>(sentShutdown.request);
  EXPECT_EQ(Uuid::parse(shutdownRequest.requestId)->toString(), shutdownRequest.requestId);
  EXPECT_NE(shutdownRequest.requestId, initializeRequest.requestId);
  const NativeShutdownResponse response{true, readyHealth(3)};
  transport(0)->reply(1, NativeRuntimePayloadCodec::encode(response), std::nullopt);
  EXPECT_EQ(shutdown.get(), response);

  EXPECT_EQ(transport(0)->invalidateCount(), 1);
  EXPECT_EQ(client_->workerConnectionState(), "disconnected");
  transport(0)->deliverPlatformEvents();
  EXPECT_EQ(client_->workerExitCount(), 0u) << "an end the client asked for is no exit of the worker's own";
  EXPECT_THAT(clientEvents(), ElementsAre("native_worker_client_request_started",
                                          "native_worker_client_connection_created",
                                          "native_worker_client_request_completed",
                                          "native_worker_client_request_started",
                                          "native_worker_client_request_completed",
                                          "native_worker_client_connection_invalidated(shutdown)",
                                          "native_worker_client_stale_connection_handler_ignored(invalidated)"));
  // The end of a shutdown is the connection's ordinary end, not a fault to warn of.
  EXPECT_EQ(log_.withMessage("native_worker_client_connection_invalidated")[0]["lvl"], "info");
}

// The polish text holds a byte the JSON writer rejects, so encoding throws before getTransport
// runs. No connection is made, no request_started is logged, and the encoder's own exception
// reaches the caller.
TEST_F(NativeWorkerClientTest, RequestThatCannotBeEncodedThrowsTheEncodersErrorAndMakesNoConnection) {
  EXPECT_THROW(client_->polish({}, polishRequest(1500, "bad \xff text")), murmurel::json::JsonWriteError);
  EXPECT_EQ(transportCount(), 0u);
  const auto failed = log_.withMessage("native_worker_client_request_encode_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0]["operation"], "polish");
  EXPECT_TRUE(failed[0].contains("err"));
  EXPECT_EQ(log_.count("native_worker_client_request_started"), 0u);
}

// An interruption of the cached connection clears it without invalidating it and counts one exit.
// A second interruption from the old connection, after connection 1 is cached, matches nothing:
// the new connection stays and the count stays at one.
TEST_F(NativeWorkerClientTest, InterruptionClearsTheCacheAndAStaleConnectionsHandlerIsIgnored) {
  auto call = startTranscription();
  transport(0)->waitForMessages(1);
  transport(0)->reply(0, NativeRuntimePayloadCodec::encode(transcriptionResponse()), std::nullopt);
  call.get();
  EXPECT_EQ(client_->workerConnectionState(), "connected");

  EXPECT_EQ(client_->workerExitCount(), 0u);
  transport(0)->interrupt();
  EXPECT_EQ(client_->workerConnectionState(), "disconnected");
  EXPECT_EQ(transport(0)->invalidateCount(), 0);
  // The worker went away on its own: the coordinator learns it from the count.
  EXPECT_EQ(client_->workerExitCount(), 1u);

  auto next = startTranscription();
  transport(1)->waitForMessages(1);
  transport(1)->reply(0, NativeRuntimePayloadCodec::encode(transcriptionResponse()), std::nullopt);
  next.get();

  // The old connection's platform calls again: the new one stays.
  transport(0)->interrupt();
  EXPECT_EQ(client_->workerConnectionState(), "connected");
  EXPECT_EQ(client_->workerExitCount(), 1u);
  EXPECT_THAT(clientEvents(), ElementsAre("native_worker_client_request_started",
                                          "native_worker_client_connection_created",
                                          "native_worker_client_request_completed",
                                          "native_worker_client_connection_cleared(interrupted)",
                                          "native_worker_client_request_started",
                                          "native_worker_client_connection_created",
                                          "native_worker_client_request_completed",
                                          "native_worker_client_stale_connection_handler_ignored(interrupted)"));
}

TEST_F(NativeWorkerClientTest, ConcurrentFirstRequestsKeepOneConnectionAndDiscardTheOther) {
  std::latch bothBuilding(2);
  // Built without a start gate. The factory waits on the latch, so both first requests finish
  // building before either returns; both then reach the client's second locked check, and only one
  // connection can be stored there.
  client_ = [&] {
    NativeWorkerClient::Configuration configuration;
    configuration.timeoutScheduler = scheduler_;
    configuration.transportFactory = [&](const std::string&) {
      auto transport = std::make_shared<FakeTransport>();
      {
        std::lock_guard guard(transportsMutex_);
        transports_.push_back(transport);
      }
      transportsChanged_.notify_all();
      bothBuilding.arrive_and_wait();
      return transport;
    };
    return NativeWorkerClient::create(log_.logger(), std::move(configuration));
  }();

  auto a = startTranscription("a");
  auto b = startTranscription("b");
  scheduler_->waitForScheduled(2);
  ASSERT_EQ(transportCount(), 2u);
  // Which request wins the race is not fixed, so the kept connection is identified by being the
  // only one resumed.
  const bool firstKept = transport(0)->resumeCount() == 1;
  auto kept = transport(firstKept ? 0 : 1);
  auto discarded = transport(firstKept ? 1 : 0);
  EXPECT_EQ(kept->resumeCount(), 1);
  EXPECT_EQ(discarded->resumeCount(), 0);
  EXPECT_EQ(discarded->invalidateCount(), 1);
  EXPECT_EQ(discarded->messageCount(), 0u);
  // The losing request also sends on the kept connection, so both messages arrive there and none
  // on the discarded one.
  ASSERT_EQ(kept->messageCount(), 2u);
  kept->reply(0, NativeRuntimePayloadCodec::encode(transcriptionResponse()), std::nullopt);
  kept->reply(1, NativeRuntimePayloadCodec::encode(transcriptionResponse()), std::nullopt);
  a.get();
  b.get();

  // The discarded connection was invalidated without ever being cached, so its invalidation
  // handler finds another connection cached and is ignored as stale.
  discarded->deliverPlatformEvents();
  EXPECT_EQ(client_->workerConnectionState(), "connected");
  EXPECT_EQ(log_.count("native_worker_client_connection_created"), 1u);
  const auto extra = log_.withMessage("native_worker_client_extra_connection_discarded");
  ASSERT_EQ(extra.size(), 1u);
  EXPECT_EQ(extra[0]["service_name"], "com.murmurel.app.NativeWorker");
  EXPECT_EQ(log_.withMessage("native_worker_client_stale_connection_handler_ignored")[0]["reason"], "invalidated");
}

// A send that throws once returned with the request's guard still pointing at the
// caller's stack: a reply or an error that came later resumed a continuation that was
// gone. Now the request ends with the send's error, and latecomers are duplicates.
TEST_F(NativeWorkerClientTest, ASendThatThrowsEndsTheRequestBeforeTheCallerLeaves) {
  // onSend throws after record has stored the message, so the proxy call throws out of the send.
  // The client then ends the request with that exception, before any time-out is armed, and the
  // test thread's call rethrows it.
  prepareTransport_ = [](FakeTransport& transport) {
    transport.onSend = [](FakeTransport::Message&) { throw std::runtime_error("the send broke half-way"); };
  };
  EXPECT_THROW(client_->transcribeFinal({}, transcriptionRequest()), std::runtime_error);
  EXPECT_EQ(scheduler_->scheduledCount(), 0u) << "no time-out is left armed";

  // The message was registered before the send broke; its callbacks outlive the call.
  auto connection = transport(0);
  ASSERT_EQ(connection->messageCount(), 1u);
  // The reply and the failure both reach a request that has already ended: each is logged as a
  // duplicate, neither completes it, and the test expects the failure not to drop the cached
  // connection.
  connection->reply(0, NativeRuntimePayloadCodec::encode(transcriptionResponse()), std::nullopt);
  connection->failMessage(0, "worker gone");
  const std::vector<std::string> events = clientEvents();
  EXPECT_EQ(std::count(events.begin(), events.end(), "native_worker_client_duplicate_reply_ignored"), 2);
  EXPECT_EQ(std::count(events.begin(), events.end(), "native_worker_client_request_completed"), 0);

  // The connection still serves the next request.
  prepareTransport_ = nullptr;
  // The connection's own onSend must be cleared too: prepareTransport_ only affects connections
  // made later, and this one is still cached and is reused by the next request.
  connection->onSend = nullptr;
  auto next = startTranscription("req00002");
  connection->waitForMessages(2);
  connection->reply(1, NativeRuntimePayloadCodec::encode(transcriptionResponse()), std::nullopt);
  EXPECT_EQ(next.get().text, "hello world");
}

}  // namespace
}  // namespace murmurel
