/*
 * Tests get the coordinator only through coordinator(), which builds it on first use, so a test
 * can script the fake worker, fill observers_ or set quitSignalled_ before it exists. reach()
 * brings it into a named state by scripting the worker's initialize or shutdown answer and then
 * making the real call. The held setups run that call through inBackground and return once the
 * worker has entered it. Teardown fails every call still held, waits for each background call, and
 * only then destroys the coordinator.
 */
#pragma once

// The fixture shared by the coordinator's unit tests: a coordinator over a scripted
// worker, a recording heartbeat and a logger whose "app.log" the tests read back, plus
// the ways of bringing the coordinator into each of its states.

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/logger.h"
#include "native_runtime/native_runtime_coordinator.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/test_support/coordinator_outcome.h"
#include "native_runtime/test_support/fake_native_worker.h"
#include "testing/temp_home.h"

namespace murmurel::testing {

// Only the fingerprint and the speech model path depend on `name`, so "A" gives fingerprint "A"
// and path "/models/A/speech.bin", while both builds stay "42" for every name.
inline NativeModelRuntimeConfiguration runtimeConfiguration(const std::string& name) {
  NativeModelRuntimeConfiguration configuration;
  configuration.appBuild = "42";
  configuration.expectedWorkerBuild = "42";
  configuration.catalogFingerprint = name;
  configuration.speechModelPath = "/models/" + name + "/speech.bin";
  return configuration;
}

// Built from the same configuration runtimeConfiguration(name) returns, passing "42" and an empty
// optional to forConfiguration.
inline NativeRuntimeHandshakePayload handshakeFor(const std::string& name) {
  return NativeRuntimeHandshakePayload::forConfiguration(runtimeConfiguration(name), "42", std::nullopt);
}

// Counts the times an observer fired and lets the test wait for a number of them.
class ObservedCount {
 public:
  // The callback captures `this`, so this object must outlive every observer that holds it;
  // waiters are woken only after the lock is released.
  std::function<void()> callback() {
    return [this] {
      {
        std::lock_guard lock(mutex_);
        ++count_;
      }
      changed_.notify_all();
    };
  }
  // Firings that came before the call count too; after kTestWaitLimit it throws instead of hanging
  // the test.
  void waitFor(int count) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kTestWaitLimit, [&] { return count_ >= count; })) {
      throw std::runtime_error("the observed moment never came");
    }
  }
  int count() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int count_ = 0;
};

// How the coordinator is brought into a state before a case runs. The held ones leave
// a worker call open, which the fixture ends when the test is over.
enum class Setup {
  idle,
  ready,
  readyWithoutPolish,
  degradedPolish,
  launchingWorker,
  restarting,
  workerReportedFailed,
  workerReportedInitializing,
  workerReportedShutdown,
  failed,
  failedAfterFailedShutdown,
  shutdown,
  initializing,
  shuttingDown,
};

inline const char* toString(Setup setup) {
  switch (setup) {
    case Setup::idle: return "idle";
    case Setup::ready: return "ready";
    case Setup::readyWithoutPolish: return "readyWithoutPolish";
    case Setup::degradedPolish: return "degradedPolish";
    case Setup::launchingWorker: return "launchingWorker";
    case Setup::restarting: return "restarting";
    case Setup::workerReportedFailed: return "workerReportedFailed";
    case Setup::workerReportedInitializing: return "workerReportedInitializing";
    case Setup::workerReportedShutdown: return "workerReportedShutdown";
    case Setup::failed: return "failed";
    case Setup::failedAfterFailedShutdown: return "failedAfterFailedShutdown";
    case Setup::shutdown: return "shutdown";
    case Setup::initializing: return "initializing";
    case Setup::shuttingDown: return "shuttingDown";
  }
  // Reached only for a value outside the enumerators, since every case above returns.
  return "?";
}

// Found by gtest through argument-dependent lookup, so parameterized cases print a Setup by its
// name.
inline void PrintTo(Setup setup, std::ostream* out) { *out << toString(setup); }

class CoordinatorFixture {
 public:
  // dir_ is declared before worker_ and logger_, so it already exists when the logger's folders
  // are taken from its path.
  CoordinatorFixture()
      : worker_(std::make_shared<ConnectedFakeNativeWorker>()),
        logger_(Logger::Options{dir_.path() / "logs", dir_.path().string(), nullptr}, FileSystem::standard(),
                WallClock::instance(), TaskPool::shared()) {}

  // Failing held calls first lets the background calls blocked in them return, so the waits below
  // finish; the coordinator then goes before the worker, heartbeat and logger it uses.
  ~CoordinatorFixture() {
    // Nothing may stay blocked on a held call once the test is over.
    worker_->releaseAll();
    for (auto& wait : backgroundWaits_) wait();
    coordinator_.reset();
  }

  NativeRuntimeCoordinator& coordinator() {
    // Background calls such as the one the initializing setup starts reach coordinator() from
    // their own threads, so creation is guarded.
    std::lock_guard lock(createMutex_);
    if (!coordinator_) {
      // The gate's lambda holds its own copy of the shared flag, so it sees every later store the
      // test makes through quitSignalled_.
      coordinator_ = std::make_unique<NativeRuntimeCoordinator>(
          worker_, heartbeat_, logger_, TaskPool::shared(), observers_,
          std::make_shared<NativeRuntimeStartGate>([signalled = quitSignalled_] { return signalled->load(); }));
    }
    return *coordinator_;
  }

  // Runs `call` on its own thread; the fixture waits for it before it goes.
  template <typename Call>
  auto inBackground(Call call) {
    // The shared future keeps the result readable by the test, and the copy kept in
    // backgroundWaits_ lets teardown wait for the thread before any member it touches is
    // destroyed.
    std::shared_future<decltype(call())> result = std::async(std::launch::async, std::move(call)).share();
    backgroundWaits_.push_back([result] { result.wait(); });
    return result;
  }

  NativeRuntimeHealth initializeWith(const std::string& name) {
    // A default-constructed stop token never has stop requested.
    return coordinator().initialize({}, runtimeConfiguration(name));
  }

  void reach(Setup setup) {
    using S = NativeRuntimeState;
    // Queues one health answer for the next initialize and initializes with "A"; every reported
    // setup uses restart count 2.
    auto reportedByWorker = [&](NativeRuntimeHealth health) {
      worker_->initializeScript.returns(health);
      initializeWith("A");
    };
    switch (setup) {
      case Setup::idle:
        coordinator();
        break;
      case Setup::ready:
        reportedByWorker(readyHealth(2));
        break;
      case Setup::readyWithoutPolish:
        reportedByWorker(workerHealth(S::ready, true, false, 2));
        break;
      case Setup::degradedPolish:
        reportedByWorker(workerHealth(S::degradedPolish, true, false, 2));
        break;
      case Setup::launchingWorker:
        reportedByWorker(workerHealth(S::launchingWorker, false, false, 2));
        break;
      case Setup::restarting:
        reportedByWorker(workerHealth(S::restarting, false, false, 2));
        break;
      case Setup::workerReportedFailed:
        reportedByWorker(workerHealth(S::failed, false, false, 2));
        break;
      case Setup::workerReportedInitializing:
        reportedByWorker(workerHealth(S::initializing, false, false, 2));
        break;
      case Setup::workerReportedShutdown:
        reportedByWorker(workerHealth(S::shutdown, false, false, 2));
        break;
      case Setup::failed:
        // The worker fails initialize, and the check confirms the coordinator passes the failure
        // on under the code "workerUnavailable".
        worker_->initializeScript.throws(NativeRuntimeError::workerUnavailable);
        EXPECT_EQ(outcomeOf([&] { initializeWith("A"); }), "workerUnavailable");
        break;
      case Setup::failedAfterFailedShutdown:
        reach(Setup::ready);
        // From ready, the worker's shutdown fails with requestTimedOut, which the coordinator must
        // report as that code.
        worker_->shutdownScript.throws(NativeRuntimeError::requestTimedOut);
        EXPECT_EQ(outcomeOf([&] { coordinator().shutdown({}); }), "requestTimedOut");
        break;
      case Setup::shutdown:
        reach(Setup::ready);
        worker_->shutdownScript.returns(cleanShutdown(2));
        coordinator().shutdown({});
        break;
      case Setup::initializing: {
        // The hold is scripted before the call starts, so the background initialize blocks inside
        // the worker until the test releases it or teardown fails it with workerUnavailable.
        auto held = worker_->initializeScript.holds();
        coordinator();
        inBackground([this] { return outcomeOf([&] { initializeWith("A"); }); });
        held->waitUntilEntered();
        break;
      }
      case Setup::shuttingDown: {
        // Reaching ready first uses up the scripted initialize, so only the shutdown is held.
        reach(Setup::ready);
        auto held = worker_->shutdownScript.holds();
        inBackground([this] { return outcomeOf([&] { coordinator().shutdown({}); }); });
        held->waitUntilEntered();
        break;
      }
    }
  }

  // The coordinator's entries in "app.log", in order.
  std::vector<nlohmann::json> runtimeLog() {
    // Flushing first makes sure entries the logger has not yet written reach the file before it is
    // read.
    logger_.flush();
    std::vector<nlohmann::json> entries;
    std::ifstream in(dir_.path() / "logs" / "app.log");
    for (std::string line; std::getline(in, line);) {
      // Every line must be JSON; a line that is not makes parse throw and the test fail.
      nlohmann::json entry = nlohmann::json::parse(line);
      // rfind from position 0 matches only when the message starts with "native_runtime_".
      if (entry.at("msg").get<std::string>().rfind("native_runtime_", 0) == 0) entries.push_back(std::move(entry));
    }
    return entries;
  }
  std::vector<std::string> runtimeLogMessages() {
    std::vector<std::string> messages;
    for (const auto& entry : runtimeLog()) messages.push_back(entry.at("msg"));
    return messages;
  }
  // An entry without its time, level, component and message: the caller's data.
  static nlohmann::json dataOf(nlohmann::json entry) {
    // The entry is taken by value, so the caller's copy keeps these keys.
    for (const char* key : {"ts", "lvl", "cmp", "msg"}) entry.erase(key);
    return entry;
  }

 protected:
  TempDir dir_;
  std::shared_ptr<ConnectedFakeNativeWorker> worker_;
  RecordingHeartbeat heartbeat_;
  Logger logger_;
  // Set before the first coordinator() call, which hands them to the coordinator it builds.
  NativeRuntimeCoordinator::Observers observers_;
  // What a termination signal's handler sets: the coordinator's start gate reads it.
  std::shared_ptr<std::atomic<bool>> quitSignalled_ = std::make_shared<std::atomic<bool>>(false);

 private:
  std::mutex createMutex_;
  std::unique_ptr<NativeRuntimeCoordinator> coordinator_;
  std::vector<std::function<void()>> backgroundWaits_;
};

inline TranscriptionRequest transcriptionRequest(NativeASRRequestKind kind) {
  TranscriptionRequest request;
  request.requestId = "1a2b3c4d";
  request.sessionId = "5e6f7a8b";
  request.kind = kind;
  // No samples are set; the worker here is a fake whose answer comes from its script.
  request.sampleRate = 16000;
  return request;
}

inline NativeTranscriptionResponse transcribe(NativeRuntimeCoordinator& coordinator, NativeASRRequestKind kind) {
  // Only the final kind goes to transcribeFinal; every other kind goes to tryTranscribeEager.
  return kind == NativeASRRequestKind::final
             ? coordinator.transcribeFinal({}, transcriptionRequest(kind))
             : coordinator.tryTranscribeEager({}, transcriptionRequest(kind));
}

class CoordinatorTest : public ::testing::Test, public CoordinatorFixture {};

}  // namespace murmurel::testing

namespace murmurel {

// Lives in murmurel, beside NativeASRRequestKind, so that gtest finds it by argument-dependent
// lookup when printing a request kind.
inline void PrintTo(NativeASRRequestKind kind, std::ostream* out) { *out << toString(kind); }

}  // namespace murmurel
