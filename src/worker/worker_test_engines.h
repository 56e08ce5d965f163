#pragma once

// Test engines for the worker runtime's tests (header only, never part of the library).
// Each load runs a script the test sets: succeed, throw, stay cold, or wait at a gate
// the test opens, so every race is driven by signals rather than sleeps.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "native_runtime/protocol/native_runtime_error.h"
#include "worker/worker_engines.h"

namespace murmurel::worker_testing {

// Records engine calls from every engine of a test in one order.
class Journal {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

// Threads that pass() stop until open(); the test can wait until some have arrived.
class Gate {
 public:
  void pass() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  void waitForArrivals(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

// What one load does.
enum class LoadOutcome { succeed, throwNative, throwOther, stayCold };

class FakeEngineCore {
 public:
  FakeEngineCore(std::string name, std::shared_ptr<Journal> journal) : name_(std::move(name)), journal_(std::move(journal)) {}

  bool isLoaded() const { return loaded.load(); }

  void load(std::stop_token stop) {
    ++loadCalls;
    if (journal_) journal_->add(name_ + ".load");
    std::function<void(std::stop_token)> hook;
    std::shared_ptr<Gate> gate;
    LoadOutcome result;
    NativeRuntimeError error;
    {
      std::lock_guard lock(mutex_);
      hook = beforeLoad;
      gate = loadGate;
      result = outcome;
      error = nativeError;
    }
    if (gate) gate->pass();
    if (hook) hook(stop);
    switch (result) {
      case LoadOutcome::succeed: loaded = true; return;
      case LoadOutcome::stayCold: return;
      case LoadOutcome::throwNative: throw NativeRuntimeException(error);
      case LoadOutcome::throwOther: throw std::runtime_error("engine broke");
    }
  }

  void unload() noexcept {
    ++unloadCalls;
    loaded = false;
    if (journal_) journal_->add(name_ + ".unload");
  }

  void script(LoadOutcome result, NativeRuntimeError error = NativeRuntimeError::invalidPayload) {
    std::lock_guard lock(mutex_);
    outcome = result;
    nativeError = error;
  }
  void blockLoadsAt(std::shared_ptr<Gate> gate) {
    std::lock_guard lock(mutex_);
    loadGate = std::move(gate);
  }
  void runBeforeLoad(std::function<void(std::stop_token)> hook) {
    std::lock_guard lock(mutex_);
    beforeLoad = std::move(hook);
  }

  std::atomic<bool> loaded{false};
  std::atomic<int> loadCalls{0};
  std::atomic<int> unloadCalls{0};

 private:
  std::string name_;
  std::shared_ptr<Journal> journal_;
  std::mutex mutex_;
  LoadOutcome outcome = LoadOutcome::succeed;
  NativeRuntimeError nativeError = NativeRuntimeError::invalidPayload;
  std::shared_ptr<Gate> loadGate;
  std::function<void(std::stop_token)> beforeLoad;
};

class FakeWhisper final : public WorkerWhisperTranscribing, public FakeEngineCore {
 public:
  using TranscribeHook = std::function<NativeTranscriptionResponse(
      std::stop_token, const TranscriptionRequest&, const ASRSchedulerToken&)>;

  explicit FakeWhisper(std::shared_ptr<Journal> journal = nullptr) : FakeEngineCore("whisper", std::move(journal)) {}
  bool isLoaded() const override { return FakeEngineCore::isLoaded(); }
  void load(std::stop_token stop) override { FakeEngineCore::load(stop); }
  NativeTranscriptionResponse transcribe(std::stop_token stop, const TranscriptionRequest& request,
                                         const ASRSchedulerToken& grant) override {
    ++transcribeCalls;
    TranscribeHook hook;
    {
      std::lock_guard lock(hookMutex_);
      hook = onTranscribe_;
    }
    if (hook) return hook(stop, request, grant);
    return answer(grant);
  }
  void unload() noexcept override { FakeEngineCore::unload(); }

  // Runs in place of the plain answer.
  void onTranscribe(TranscribeHook hook) {
    std::lock_guard lock(hookMutex_);
    onTranscribe_ = std::move(hook);
  }

  // Holds the engine: every transcription from now on waits inside it until `release`
  // opens, then gives the plain answer. The returned gate counts the transcriptions
  // that have arrived (waitForArrivals).
  std::shared_ptr<Gate> holdTranscriptions(std::shared_ptr<Gate> release) {
    auto entered = std::make_shared<Gate>();
    entered->open();
    onTranscribe([entered, release = std::move(release)](std::stop_token, const TranscriptionRequest&,
                                                         const ASRSchedulerToken& grant) {
      entered->pass();
      release->pass();
      return answer(grant);
    });
    return entered;
  }

  // The plain answer: accepted, carrying the grant's figures.
  static NativeTranscriptionResponse answer(const ASRSchedulerToken& grant) {
    NativeTranscriptionResponse response;
    response.accepted = true;
    response.text = "text";
    response.language = "en";
    response.asr.waitMs = grant.waitMs;
    response.asr.budgetMs = grant.budgetMs;
    response.asr.budgetExceeded = grant.budgetExceeded;
    return response;
  }

  std::atomic<int> transcribeCalls{0};

 private:
  std::mutex hookMutex_;
  TranscribeHook onTranscribe_;
};

class FakePolish final : public WorkerPolishProcessing, public FakeEngineCore {
 public:
  using PolishHook = std::function<NativePolishResponse(std::stop_token, const NativePolishRequest&)>;

  explicit FakePolish(std::shared_ptr<Journal> journal = nullptr)
      : FakeEngineCore("polish", journal), journal_(std::move(journal)) {}
  bool isLoaded() const override { return FakeEngineCore::isLoaded(); }
  void load(std::stop_token stop) override { FakeEngineCore::load(stop); }
  NativePolishResponse polish(std::stop_token stop, const NativePolishRequest& request) override {
    ++polishCalls;
    PolishHook hook;
    {
      std::lock_guard lock(hookMutex_);
      hook = onPolish_;
    }
    if (hook) return hook(stop, request);
    return NativePolishResponse{request.text, 1, std::nullopt};
  }
  void cancel(std::string_view requestId) noexcept override {
    {
      std::lock_guard lock(hookMutex_);
      cancelled_.emplace_back(requestId);
    }
    cancelledChanged_.notify_all();
    if (journal_) journal_->add("polish.cancel " + std::string(requestId));
  }
  void unload() noexcept override { FakeEngineCore::unload(); }

  // Runs in place of the plain answer (the request's text, unchanged).
  void onPolish(PolishHook hook) {
    std::lock_guard lock(hookMutex_);
    onPolish_ = std::move(hook);
  }

  std::vector<std::string> cancelledIds() const {
    std::lock_guard lock(hookMutex_);
    return cancelled_;
  }
  // Blocks until cancel() has been called with `requestId` (an engine that stops only
  // when told to).
  void waitForCancel(const std::string& requestId) {
    std::unique_lock lock(hookMutex_);
    cancelledChanged_.wait(lock, [&] {
      for (const auto& id : cancelled_) {
        if (id == requestId) return true;
      }
      return false;
    });
  }

  std::atomic<int> polishCalls{0};

 private:
  std::shared_ptr<Journal> journal_;
  mutable std::mutex hookMutex_;
  std::condition_variable cancelledChanged_;
  PolishHook onPolish_;
  std::vector<std::string> cancelled_;
};

}  // namespace murmurel::worker_testing
