#pragma once

// Test doubles for the runtime coordinator: a worker whose answers the test scripts
// call by call (and can hold open until it says so), and a heartbeat that records
// every report.

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "base/one_shot.h"
#include "diagnostics/native_runtime_crash_diagnostics_recording.h"
#include "native_runtime/native_worker_servicing.h"
#include "native_runtime/protocol/native_runtime_error.h"

namespace murmurel::testing {

// A worker call the test holds open: `entered` resolves once the call is inside the
// worker, and the call ends with what the test gives `release` or `fail`.
// How long a test waits for something it was promised before it fails instead of
// hanging; nothing correct ever comes near it.
inline constexpr std::chrono::seconds kTestWaitLimit{20};

template <typename T>
class HeldWorkerCall {
 public:
  void waitUntilEntered() {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, kTestWaitLimit, [&] { return entered_; })) {
      throw std::runtime_error("the held worker call was never made");
    }
  }
  void release(T value) { outcome_.resolve(std::move(value)); }
  template <typename Error>
  void fail(Error error) {
    outcome_.fail(std::make_exception_ptr(std::move(error)));
  }
  void fail(NativeRuntimeError error) { fail(NativeRuntimeException(error)); }
  bool isReleased() const { return outcome_.isResolved(); }

  // Called by the worker.
  T run() {
    {
      std::lock_guard lock(mutex_);
      entered_ = true;
    }
    changed_.notify_all();
    return outcome_.wait({});
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool entered_ = false;
  OneShot<T> outcome_;
};

// The answers of one worker operation, in call order; when the script runs out every
// call gets `fallback`.
template <typename T>
class WorkerScript {
 public:
  explicit WorkerScript(T fallback) : fallback_(std::move(fallback)) {}

  void returns(T value) { push(Step(std::in_place_index<0>, std::move(value))); }
  template <typename Error>
  void throws(Error error) {
    push(Step(std::in_place_index<1>, std::make_exception_ptr(std::move(error))));
  }
  void throws(NativeRuntimeError error) { throws(NativeRuntimeException(error)); }
  void throwsError(std::exception_ptr error) { push(Step(std::in_place_index<1>, std::move(error))); }
  std::shared_ptr<HeldWorkerCall<T>> holds() {
    auto call = std::make_shared<HeldWorkerCall<T>>();
    push(Step(std::in_place_index<2>, call));
    std::lock_guard lock(mutex_);
    held_.push_back(call);
    return call;
  }
  void setFallback(T value) {
    std::lock_guard lock(mutex_);
    fallback_ = std::move(value);
  }

  T next() {
    Step step = [&] {
      std::lock_guard lock(mutex_);
      if (steps_.empty()) return Step(std::in_place_index<0>, fallback_);
      Step front = std::move(steps_.front());
      steps_.pop_front();
      return front;
    }();
    switch (step.index()) {
      case 0: return std::get<0>(std::move(step));
      case 1: std::rethrow_exception(std::get<1>(step));
      default: return std::get<2>(step)->run();
    }
  }

  // Ends every held call the test left open, so that nothing blocks forever.
  void releaseAll() {
    std::vector<std::shared_ptr<HeldWorkerCall<T>>> held;
    {
      std::lock_guard lock(mutex_);
      held = held_;
    }
    for (auto& call : held) {
      if (!call->isReleased()) call->fail(NativeRuntimeError::workerUnavailable);
    }
  }

 private:
  using Step = std::variant<T, std::exception_ptr, std::shared_ptr<HeldWorkerCall<T>>>;

  void push(Step step) {
    std::lock_guard lock(mutex_);
    steps_.push_back(std::move(step));
  }

  std::mutex mutex_;
  std::deque<Step> steps_;
  std::vector<std::shared_ptr<HeldWorkerCall<T>>> held_;
  T fallback_;
};

inline NativeRuntimeHealth workerHealth(NativeRuntimeState state, bool whisperLoaded, bool polishAvailable,
                                        std::int64_t restartCount = 0) {
  return NativeRuntimeHealth{state, whisperLoaded, polishAvailable, restartCount, std::nullopt};
}

inline NativeRuntimeHealth readyHealth(std::int64_t restartCount = 0) {
  return workerHealth(NativeRuntimeState::ready, true, true, restartCount);
}

inline NativePolishRequest polishRequest(std::int64_t timeoutMs = 1500,
                                         std::string text = "so um the meeting is at noon") {
  NativePolishRequest request;
  request.requestId = "9c0d1e2f";
  request.text = std::move(text);
  request.modeRawValue = "default";
  request.polishTimeoutMs = timeoutMs;
  return request;
}

inline NativeTranscriptionResponse transcriptionResponse(std::string text) {
  NativeTranscriptionResponse response;
  response.accepted = true;
  response.text = std::move(text);
  return response;
}

inline NativePolishResponse polishResponse(std::string text) {
  NativePolishResponse response;
  response.text = std::move(text);
  return response;
}

inline NativeShutdownResponse cleanShutdown(std::int64_t restartCount = 0) {
  return NativeShutdownResponse{true, workerHealth(NativeRuntimeState::shutdown, false, false, restartCount)};
}

// A worker whose every answer the test scripts. It records the operations it was
// asked for, in the order they reached it, and how many calls were inside it when
// each shutdown arrived.
class FakeNativeWorker : public NativeWorkerServicing {
 public:
  WorkerScript<NativeRuntimeHealth> initializeScript{readyHealth()};
  WorkerScript<NativeTranscriptionResponse> finalScript{transcriptionResponse("final")};
  WorkerScript<NativeTranscriptionResponse> eagerScript{transcriptionResponse("eager")};
  WorkerScript<NativePolishResponse> polishScript{polishResponse("Polished.")};
  WorkerScript<NativeShutdownResponse> shutdownScript{cleanShutdown()};
  // Runs inside every call, on the calling thread, before the call answers.
  std::function<void()> onCall;

  NativeRuntimeHealth initialize(std::stop_token,
                                 const std::optional<NativeModelRuntimeConfiguration>& configuration) override {
    Inside inside(*this, "initialize");
    {
      std::lock_guard lock(mutex_);
      configurations_.push_back(configuration);
    }
    return initializeScript.next();
  }
  NativeTranscriptionResponse transcribeFinal(std::stop_token, const TranscriptionRequest&) override {
    Inside inside(*this, "transcribe_final");
    return finalScript.next();
  }
  NativeTranscriptionResponse tryTranscribeEager(std::stop_token, const TranscriptionRequest&) override {
    Inside inside(*this, "try_transcribe_eager");
    return eagerScript.next();
  }
  NativePolishResponse polish(std::stop_token, const NativePolishRequest&) override {
    Inside inside(*this, "polish");
    return polishScript.next();
  }
  NativeShutdownResponse shutdown(std::stop_token) override {
    Inside inside(*this, "shutdown");
    return shutdownScript.next();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // The operations asked for since the first `from` calls.
  std::vector<std::string> callsSince(std::size_t from) const {
    auto all = calls();
    return std::vector<std::string>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())), all.end());
  }
  std::vector<std::optional<NativeModelRuntimeConfiguration>> configurations() const {
    std::lock_guard lock(mutex_);
    return configurations_;
  }
  // For each shutdown, how many other calls were still inside the worker.
  std::vector<int> callsInsideAtShutdown() const {
    std::lock_guard lock(mutex_);
    return callsInsideAtShutdown_;
  }

  void releaseAll() {
    initializeScript.releaseAll();
    finalScript.releaseAll();
    eagerScript.releaseAll();
    polishScript.releaseAll();
    shutdownScript.releaseAll();
  }

 private:
  struct Inside {
    Inside(FakeNativeWorker& worker, std::string operation) : worker(worker) {
      {
        std::lock_guard lock(worker.mutex_);
        if (operation == "shutdown") worker.callsInsideAtShutdown_.push_back(worker.inside_);
        worker.calls_.push_back(std::move(operation));
        ++worker.inside_;
      }
      if (worker.onCall) worker.onCall();
    }
    ~Inside() {
      std::lock_guard lock(worker.mutex_);
      --worker.inside_;
    }
    FakeNativeWorker& worker;
  };

  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::optional<NativeModelRuntimeConfiguration>> configurations_;
  std::vector<int> callsInsideAtShutdown_;
  int inside_ = 0;
};

// A fake worker that also tells its connection state, and how often it went away on
// its own.
class ConnectedFakeNativeWorker final : public FakeNativeWorker,
                                        public NativeWorkerConnectionStateProviding,
                                        public NativeWorkerExitCounting {
 public:
  std::string workerConnectionState() const override {
    std::lock_guard lock(mutex_);
    return connectionState_;
  }
  void setConnectionState(std::string state) {
    std::lock_guard lock(mutex_);
    connectionState_ = std::move(state);
  }
  std::uint64_t workerExitCount() const override {
    std::lock_guard lock(mutex_);
    return exitCount_;
  }
  // The worker process went away while idle, as a crash or an out-of-memory kill does.
  void exitOnItsOwn() {
    std::lock_guard lock(mutex_);
    ++exitCount_;
  }

 private:
  mutable std::mutex mutex_;
  std::string connectionState_ = "connected";
  std::uint64_t exitCount_ = 0;
};

struct HeartbeatReport {
  NativeRuntimeState state = NativeRuntimeState::idle;
  std::string workerConnectionState;
  std::optional<NativeASRRequestKind> activeASRRequestKind;
  std::int64_t workerRestartCount = 0;

  bool operator==(const HeartbeatReport&) const = default;
};

class RecordingHeartbeat final : public NativeRuntimeCrashDiagnosticsRecording {
 public:
  void updateNativeRuntime(NativeRuntimeState state, std::string_view workerConnectionState,
                           std::optional<NativeASRRequestKind> activeASRRequestKind,
                           std::int64_t workerRestartCount) override {
    std::lock_guard lock(mutex_);
    reports_.push_back(HeartbeatReport{state, std::string(workerConnectionState), activeASRRequestKind,
                                       workerRestartCount});
  }
  std::vector<HeartbeatReport> reports() const {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  std::vector<HeartbeatReport> reportsSince(std::size_t from) const {
    auto all = reports();
    return std::vector<HeartbeatReport>(all.begin() + static_cast<std::ptrdiff_t>(std::min(from, all.size())),
                                        all.end());
  }
  std::vector<NativeRuntimeState> statesSince(std::size_t from) const {
    std::vector<NativeRuntimeState> states;
    for (const auto& report : reportsSince(from)) states.push_back(report.state);
    return states;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<HeartbeatReport> reports_;
};

}  // namespace murmurel::testing
