// The worker client over the real Linux connection to the real scripted worker process,
// with its time-outs fired by hand.

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "native_runtime/native_worker_client.h"
#include "base/task_pool.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/protocol/native_runtime_payload_codec.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"
#include "platform/linux/native_worker_process_transport.h"
#include "platform/linux/test_support/process_inspection.h"
#include "testing/wait_until.h"

namespace murmurel {
namespace {

using testing::childProcesses;
using testing::LogCapture;
using testing::ManualTimeoutScheduler;
using testing::processStatus;
using testing::waitUntil;
using namespace std::chrono_literals;

// Log entry the client writes when a request's second outcome arrives after the first has already
// ended it; the race tests count it to prove no request ended twice.
constexpr const char* kDuplicate = "native_worker_client_duplicate_reply_ignored";

// The request id doubles as the scripted worker's directive (plain ids are echoed as "pid:id";
// "hold:", "release:", "die" and the misbehaviour cases change its answer). The 1600 samples at
// 16000 Hz are 0.1 s of audio, and the kind is left at its default.
TranscriptionRequest transcriptionRequestOf(const std::string& requestId) {
  static const std::vector<float> samples(1600, 0.5f);
  TranscriptionRequest request;
  request.requestId = requestId;
  request.sessionId = "sess0001";
  request.samples = samples;
  request.sampleRate = 16000;
  return request;
}

// polishTimeoutMs of 5000 is what the polish time-out test reads back from the scheduler as an
// interval of 5.0 seconds.
NativePolishRequest polishRequestOf(const std::string& requestId) {
  NativePolishRequest request;
  request.requestId = requestId;
  request.text = "some text";
  request.modeRawValue = "default";
  request.polishTimeoutMs = 5000;
  return request;
}

// Client over real worker processes, with one transport per connection kept so tests can read
// worker pids, wait for reaping and force every connection shut.
class NativeWorkerClientSystemTest : public ::testing::Test {
 protected:
  // Time-outs go to the manual scheduler, so none fires unless a test fires it by index. The
  // factory ignores its string argument and records each new transport under mutex_, because the
  // client may call it from request threads.
  NativeWorkerClientSystemTest() {
    NativeWorkerClient::Configuration configuration;
    configuration.timeoutScheduler = scheduler_;
    configuration.transportFactory = [this](const std::string&) -> std::shared_ptr<NativeWorkerClientTransport> {
      auto transport = std::make_shared<NativeWorkerProcessTransport>(
          log_.logger(), TaskPool::shared(), NativeWorkerProcessOptions{MURMUREL_SCRIPTED_WORKER, {}, 2000ms});
      std::lock_guard guard(mutex_);
      transports_.push_back(transport);
      return transport;
    };
    client_ = NativeWorkerClient::create(log_.logger(), std::move(configuration));
  }

  // Closing first makes every worker reaped before the check, so a leftover child really means a
  // leak and not a slow exit.
  ~NativeWorkerClientSystemTest() override {
    closeAllConnections();
    EXPECT_THAT(childProcesses(), ::testing::IsEmpty()) << "a worker or zombie was left behind";
  }

  // Every connection ever made, invalidated and with its workers reaped: after this
  // every message has had its reply or its error.
  void closeAllConnections() {
    // Invalidate before waiting: a worker still holding a request would otherwise keep its
    // transport open and the wait could hang.
    for (auto& transport : allTransports()) {
      transport->invalidate();
      transport->waitUntilClosed();
    }
  }

  // Returns a copy taken under the lock, so callers can iterate while the factory keeps appending
  // from other threads.
  std::vector<std::shared_ptr<NativeWorkerProcessTransport>> allTransports() {
    std::lock_guard guard(mutex_);
    return transports_;
  }

  // Transports appear lazily on a connection's first request, possibly on an async thread, so this
  // polls until the index exists; index 0 is the first connection.
  std::shared_ptr<NativeWorkerProcessTransport> transport(std::size_t index) {
    EXPECT_TRUE(waitUntil([&] { return allTransports().size() > index; })) << "transport " << index << " never made";
    return allTransports().at(index);
  }

  // Text up to the first ':', e.g. "1234:final" gives "1234"; text without ':' comes back whole.
  static std::string pidOf(const std::string& text) { return text.substr(0, text.find(':')); }

  LogCapture log_;
  std::shared_ptr<ManualTimeoutScheduler> scheduler_ = std::make_shared<ManualTimeoutScheduler>();
  std::mutex mutex_;
  std::vector<std::shared_ptr<NativeWorkerProcessTransport>> transports_;
  std::shared_ptr<NativeWorkerClient> client_;
};

TEST_F(NativeWorkerClientSystemTest, EveryOperationRoundTripsAndShutdownLeavesNoWorkerBehind) {
  const NativeRuntimeHealth health = client_->initialize({}, std::nullopt);
  EXPECT_EQ(health.state, NativeRuntimeState::ready);
  // The worker's pid prefixes every echoed reply, which is how tests tell whether a request
  // reached the same worker.
  const pid_t pid = transport(0)->workerProcessId().value();
  const std::string prefix = std::to_string(pid) + ":";

  EXPECT_EQ(client_->transcribeFinal({}, transcriptionRequestOf("final")).text, prefix + "final");
  EXPECT_EQ(client_->tryTranscribeEager({}, transcriptionRequestOf("eager")).text, prefix + "eager");
  EXPECT_EQ(client_->polish({}, polishRequestOf("polish")).text, prefix + "polish");
  EXPECT_EQ(client_->workerConnectionState(), "connected");

  const NativeShutdownResponse shutdown = client_->shutdown({});
  EXPECT_TRUE(shutdown.clean);
  EXPECT_EQ(client_->workerConnectionState(), "disconnected");
  transport(0)->waitUntilClosed();
  EXPECT_FALSE(processStatus(pid)) << "worker still in /proc";
  EXPECT_THAT(childProcesses(), ::testing::IsEmpty());

  // All of initialize, final, eager, polish and shutdown used the one connection, giving the five
  // completed requests below.
  EXPECT_EQ(log_.count("native_worker_client_connection_created"), 1u);
  EXPECT_EQ(log_.count("native_worker_client_request_completed"), 5u);
  // The shutdown invalidates the connection, and the handler that reports its close arrives
  // afterwards and is ignored once as stale.
  const auto stale = log_.withMessage("native_worker_client_stale_connection_handler_ignored");
  ASSERT_EQ(stale.size(), 1u);
  EXPECT_EQ(stale[0]["reason"], "invalidated");
}

// Replies racing their time-outs, and time-outs invalidating connections under other
// waiting requests, many times over: every request ends exactly once, and each
// outcome that came second is logged as a duplicate and dropped.
TEST_F(NativeWorkerClientSystemTest, EveryRaceOfReplyTimeoutAndConnectionErrorEndsEachRequestOnce) {
  // 4 callers times 30 requests gives 120 requests, each of which must end in exactly one counted
  // outcome.
  constexpr int kCallers = 4;
  constexpr int kRequestsPerCaller = 30;
  std::atomic<int> callersDone{0};
  std::atomic<int> responses{0};
  std::atomic<int> timeouts{0};
  std::atomic<int> connectionErrors{0};

  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      for (int i = 0; i < kRequestsPerCaller; ++i) {
        const std::string id = "r" + std::to_string(c) + "-" + std::to_string(i);
        try {
          // Alternates polish and final transcription by the parity of c+i, so both operations
          // race their time-outs on shared connections.
          std::string text = (c + i) % 2 ? client_->polish({}, polishRequestOf(id)).text
                                         : client_->transcribeFinal({}, transcriptionRequestOf(id)).text;
          EXPECT_EQ(text.substr(text.find(':') + 1), id);
          responses.fetch_add(1);
        } catch (const NativeRuntimeException& error) {
          // A time-out fired for this very request surfaces as requestTimedOut; a transcription
          // time-out also drops the connection under other waiters.
          EXPECT_EQ(error.error(), NativeRuntimeError::requestTimedOut);
          timeouts.fetch_add(1);
        } catch (const NativeFailure& failure) {
          // Requests waiting on a connection that another request's time-out invalidated fail with
          // this exact failure.
          EXPECT_EQ(failure, NativeFailure(NativeRuntimeError::workerUnavailable, "Native worker proxy unavailable"));
          connectionErrors.fetch_add(1);
        }
      }
      callersDone.fetch_add(1);
    });
  }

  // Fire roughly every other time-out as soon as it is armed.
  std::mt19937 random(7);
  std::size_t next = 0;
  int fired = 0;
  while (callersDone.load() < kCallers) {
    // Each armed time-out is visited once, in the order armed; fired counts only those for which
    // fire reported true.
    if (next < scheduler_->scheduledCount()) {
      if (random() % 2 && scheduler_->fire(next)) ++fired;
      ++next;
    } else {
      std::this_thread::yield();
    }
  }
  for (auto& caller : callers) caller.join();
  // Forces every outstanding message to get its reply or error, so the duplicate count below is
  // final.
  closeAllConnections();

  EXPECT_EQ(responses + timeouts + connectionErrors, kCallers * kRequestsPerCaller);
  EXPECT_GT(fired, 0);
  // Each request had one finisher from the connection (reply or error) plus its time-out
  // if that ran; every second finisher lost.
  EXPECT_EQ(log_.count(kDuplicate), static_cast<std::size_t>(fired));
  EXPECT_EQ(log_.count("native_worker_client_request_timed_out"), static_cast<std::size_t>(timeouts.load()));
}

TEST_F(NativeWorkerClientSystemTest, TranscriptionTimeoutEndsTheWorkerAndTheNextRequestStartsAFreshOne) {
  // "hold:" makes the worker withhold its reply; the async call leaves this thread free to fire
  // the time-out.
  auto held = std::async(std::launch::async, [&] { return client_->transcribeFinal({}, transcriptionRequestOf("hold:t")); });
  // Waiting for the armed time-out also guarantees transport 0 and its worker exist.
  scheduler_->waitForScheduled(1);
  const pid_t pid = transport(0)->workerProcessId().value();
  ASSERT_TRUE(scheduler_->fire(0));
  try {
    held.get();
    ADD_FAILURE() << "no time-out";
  } catch (const NativeRuntimeException& error) {
    EXPECT_EQ(error.error(), NativeRuntimeError::requestTimedOut);
  }
  // A transcription time-out invalidates the connection, so its worker is stopped and reaped.
  transport(0)->waitUntilClosed();
  EXPECT_FALSE(processStatus(pid));

  const std::string text = client_->transcribeFinal({}, transcriptionRequestOf("next")).text;
  // A different pid proves the next request spawned a fresh worker.
  EXPECT_NE(pidOf(text), std::to_string(pid));
  EXPECT_EQ(log_.count("native_worker_client_connection_created"), 2u);
  EXPECT_EQ(log_.withMessage("native_worker_client_connection_invalidated").at(0)["reason"], "request_timeout");
  // The waiting message failed when its worker went: that outcome came second.
  const auto duplicates = log_.withMessage(kDuplicate);
  // Exactly one duplicate: the connection's error for the timed-out message, arriving after the
  // time-out had already ended it.
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_EQ(duplicates[0]["operation"], "transcribe_final");
}

TEST_F(NativeWorkerClientSystemTest, PolishTimeoutKeepsTheWorkerAndItsLateReplyIsDropped) {
  auto held = std::async(std::launch::async, [&] { return client_->polish({}, polishRequestOf("hold:p")); });
  scheduler_->waitForScheduled(1);
  // 5000 ms polishTimeoutMs becomes a 5.0 second interval.
  EXPECT_DOUBLE_EQ(scheduler_->interval(0), 5.0);
  const pid_t pid = transport(0)->workerProcessId().value();
  ASSERT_TRUE(scheduler_->fire(0));
  EXPECT_THROW(held.get(), NativeRuntimeException);
  // Unlike transcription, a polish time-out leaves the connection up.
  EXPECT_EQ(client_->workerConnectionState(), "connected");

  // Releasing it makes the worker answer the polish just before this request.
  const std::string text = client_->transcribeFinal({}, transcriptionRequestOf("release:p")).text;
  // Same pid: the kept worker answered, and its late polish reply became the one duplicate.
  EXPECT_EQ(pidOf(text), std::to_string(pid));
  EXPECT_EQ(log_.count("native_worker_client_connection_created"), 1u);
  const auto duplicates = log_.withMessage(kDuplicate);
  ASSERT_EQ(duplicates.size(), 1u);
  EXPECT_EQ(duplicates[0]["operation"], "polish");
  EXPECT_EQ(log_.withMessage("native_worker_client_request_timed_out").at(0)["connection_invalidated"], false);
}

TEST_F(NativeWorkerClientSystemTest, KilledWorkerFailsEveryWaitingRequestAtOnce) {
  // Initialize first so the three held requests share one existing connection.
  client_->initialize({}, std::nullopt);
  const pid_t pid = transport(0)->workerProcessId().value();
  std::vector<std::future<void>> waiting;
  waiting.push_back(std::async(std::launch::async, [&] { client_->transcribeFinal({}, transcriptionRequestOf("hold:k")); }));
  waiting.push_back(std::async(std::launch::async, [&] { client_->tryTranscribeEager({}, transcriptionRequestOf("hold:k")); }));
  waiting.push_back(std::async(std::launch::async, [&] { client_->polish({}, polishRequestOf("hold:k")); }));
  // All three messages must be pending before the kill, otherwise some could go to a fresh worker
  // instead of failing.
  EXPECT_TRUE(waitUntil([&] { return transport(0)->pendingMessageCount() == 3; }));

  // SIGKILL gives the worker no chance to answer, so every pending message fails at once.
  ASSERT_EQ(::kill(pid, SIGKILL), 0);
  for (auto& request : waiting) {
    try {
      request.get();
      ADD_FAILURE() << "no error";
    } catch (const NativeFailure& failure) {
      EXPECT_EQ(failure, NativeFailure(NativeRuntimeError::workerUnavailable, "Native worker proxy unavailable"));
    }
  }
  // One proxy error per waiting request.
  EXPECT_EQ(log_.count("native_worker_client_proxy_error"), 3u);
  transport(0)->waitUntilClosed();
  EXPECT_FALSE(processStatus(pid));

  const std::string text = client_->transcribeFinal({}, transcriptionRequestOf("after")).text;
  EXPECT_NE(pidOf(text), std::to_string(pid));
  EXPECT_EQ(log_.count("native_worker_client_connection_created"), 2u);
}

// What the application does at exit: drop its client without a shutdown, then wait
// for every worker the client ever started, including those of earlier connections.
TEST_F(NativeWorkerClientSystemTest, ProductionFactoryWaitsForEveryWorkerItStarted) {
  // The application's own factory, which tracks every worker it starts across connections.
  NativeWorkerProcessTransportFactory transports(log_.logger(),
                                                 TaskPool::shared(),
                                                 NativeWorkerProcessOptions{MURMUREL_SCRIPTED_WORKER, {}, 2000ms});
  NativeWorkerClient::Configuration configuration;
  configuration.transportFactory = transports.transportFactory();
  configuration.timeoutScheduler = scheduler_;
  auto client = NativeWorkerClient::create(log_.logger(), std::move(configuration));

  auto held = std::async(std::launch::async, [&] { return client->tryTranscribeEager({}, transcriptionRequestOf("hold:x")); });
  scheduler_->waitForScheduled(1);
  // The eager time-out ends the first connection, so the next request starts a second worker.
  ASSERT_TRUE(scheduler_->fire(0));
  EXPECT_THROW(held.get(), NativeRuntimeException);
  const std::string text = client->transcribeFinal({}, transcriptionRequestOf("second")).text;
  // Only the second worker is still a child; the first was already reaped.
  ASSERT_EQ(childProcesses().size(), 1u);
  EXPECT_EQ(std::to_string(childProcesses()[0]), pidOf(text));

  // Dropping the client without a shutdown; the factory's wait must still cover both workers,
  // giving two ended entries.
  client.reset();
  transports.waitUntilAllClosed();
  EXPECT_THAT(childProcesses(), ::testing::IsEmpty());
  EXPECT_EQ(log_.count("native_worker_process_ended"), 2u);
}

// A worker directive together with what the first request should yield, the log entry expected
// once, and whether the worker survives it.
struct MisbehaviourCase {
  const char* directive;
  // Expected outcome: nothing (a response), a NativeRuntimeError case, or a NativeFailure message.
  std::optional<NativeRuntimeError> error;
  std::optional<std::string> failureMessage;
  const char* event;  // the entry that tells what happened
  bool connectionKept;
};

class NativeWorkerClientMisbehaviourTest : public NativeWorkerClientSystemTest,
                                           public ::testing::WithParamInterface<MisbehaviourCase> {};

TEST_P(NativeWorkerClientMisbehaviourTest, ClientFailsOnlyWhatItMustAndKeepsWorking) {
  const MisbehaviourCase& c = GetParam();
  client_->initialize({}, std::nullopt);
  const pid_t pid = transport(0)->workerProcessId().value();

  try {
    const auto response = client_->transcribeFinal({}, transcriptionRequestOf(c.directive));
    // A response is acceptable only when the case expects neither an error nor a failure; its text
    // must echo the directive.
    EXPECT_FALSE(c.error || c.failureMessage) << "answered " << response.text;
    EXPECT_EQ(response.text, std::to_string(pid) + ":" + c.directive);
  } catch (const NativeRuntimeException& error) {
    ASSERT_TRUE(c.error) << error.what();
    EXPECT_EQ(error.error(), *c.error);
  } catch (const NativeFailure& failure) {
    ASSERT_TRUE(c.failureMessage) << failure.what();
    // Failures always carry workerUnavailable; only the message differs between cases.
    EXPECT_EQ(failure, NativeFailure(NativeRuntimeError::workerUnavailable, *c.failureMessage));
  }

  // A follow-up request shows whether the client kept the same worker or had to start a new one.
  const std::string text = client_->transcribeFinal({}, transcriptionRequestOf("after")).text;
  EXPECT_EQ(pidOf(text) == std::to_string(pid), c.connectionKept);
  EXPECT_EQ(log_.count("native_worker_client_connection_created"), c.connectionKept ? 1u : 2u);
  EXPECT_EQ(log_.count(c.event), 1u);
  // Bad frames and a dying worker drop the connection, so its worker must also be gone from /proc.
  if (!c.connectionKept) {
    transport(0)->waitUntilClosed();
    EXPECT_FALSE(processStatus(pid));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Workers, NativeWorkerClientMisbehaviourTest,
    ::testing::Values(
        MisbehaviourCase{"unknown-id", std::nullopt, std::nullopt, "native_worker_channel_unknown_reply_ignored", true},
        MisbehaviourCase{"twice", std::nullopt, std::nullopt, "native_worker_channel_unknown_reply_ignored", true},
        MisbehaviourCase{"garbage-body", NativeRuntimeError::invalidPayload, std::nullopt,
                         "native_worker_client_response_decode_failed", true},
        MisbehaviourCase{"wrong-operation", NativeRuntimeError::invalidPayload, std::nullopt,
                         "native_worker_client_response_decode_failed", true},
        // One MiB of "[" once cost the reading thread 78 MB and most of a second; it is
        // refused at the ninth level.
        MisbehaviourCase{"json-bomb", NativeRuntimeError::invalidPayload, std::nullopt,
                         "native_worker_client_response_decode_failed", true},
        MisbehaviourCase{"error:workerOnFire", std::nullopt, "workerOnFire", "native_worker_client_request_failed",
                         true},
        MisbehaviourCase{"error:whisperUnavailable", NativeRuntimeError::whisperUnavailable, std::nullopt,
                         "native_worker_client_request_failed", true},
        MisbehaviourCase{"both", NativeRuntimeError::invalidPayload, std::nullopt,
                         "native_worker_client_invalid_reply", true},
        MisbehaviourCase{"empty", NativeRuntimeError::invalidPayload, std::nullopt,
                         "native_worker_client_empty_response", true},
        MisbehaviourCase{"garbage-frame", std::nullopt, "Native worker proxy unavailable",
                         "native_worker_channel_malformed_frame", false},
        MisbehaviourCase{"request-frame", std::nullopt, "Native worker proxy unavailable",
                         "native_worker_channel_malformed_frame", false},
        MisbehaviourCase{"oversize-frame", std::nullopt, "Native worker proxy unavailable",
                         "native_worker_channel_malformed_frame", false},
        MisbehaviourCase{"die", std::nullopt, "Native worker proxy unavailable", "native_worker_client_proxy_error",
                         false}),
    [](const ::testing::TestParamInfo<MisbehaviourCase>& info) {
      // Test names must be alphanumeric, so '-' and ':' are removed, e.g. "error:workerOnFire"
      // becomes "errorworkerOnFire".
      std::string name = info.param.directive;
      std::erase_if(name, [](char ch) { return ch == '-' || ch == ':'; });
      return name;
    });

}  // namespace
}  // namespace murmurel
