/*
 * Supplies scripted speech and polish engines for worker tests, each steered by directive strings
 * rather than by real models. Every makeEngines call builds one engine of each kind, and both
 * check at load that their model files open and are not empty. The speech engine takes its
 * directive from the session id, unless it is the first request to claim the factory's shared
 * first-transcription directive. The polish engine takes its directive from the text when the text
 * starts with a known prefix, and from the request id otherwise. The hold directives block on two
 * FIFOs until the test lets go, and hang blocks until cancel() names the request.
 */
#include "worker/test_support/deterministic_worker_engines.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>

#include "native_runtime/protocol/native_runtime_error.h"
#include "worker/native_worker_support_logger.h"

namespace murmurel {
namespace {

// An unknown code throws invalid_argument instead, so a misspelled fail directive still fails, but
// with another error type.
[[noreturn]] void throwCode(std::string_view code) {
  const auto error = nativeRuntimeErrorFromString(code);
  if (!error) throw std::invalid_argument("no such error code");
  throw NativeRuntimeException(*error);
}

// A model file is usable when it can be opened and is not empty.
void requireModelFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  char first = 0;
  // An empty file fails get() just as a missing one fails to open. The polish engine also uses
  // this check, so its missing model reports whisperUnavailable too.
  if (!in || !in.get(first)) throw NativeRuntimeException(NativeRuntimeError::whisperUnavailable);
}

std::string formatPeak(float peak) {
  char text[32];
  // Two decimals, so a peak of 0.5 is reported as "0.50".
  std::snprintf(text, sizeof text, "%.2f", peak);
  return text;
}

// Hands the process id to the test through one FIFO and waits on the other, so the test
// knows the engine holds its grant and decides when it lets go.
void holdAt(const std::string& folder) {
  // Opening a FIFO for writing blocks until the test opens its read end, so the pid is sent only
  // once the test is listening.
  const int held = ::open((folder + "/held").c_str(), O_WRONLY | O_CLOEXEC);
  if (held < 0) throw std::runtime_error("no held FIFO");
  const std::string pid = std::to_string(::getpid());
  [[maybe_unused]] const ssize_t written = ::write(held, pid.data(), pid.size());
  ::close(held);
  const int release = ::open((folder + "/release").c_str(), O_RDONLY | O_CLOEXEC);
  if (release < 0) throw std::runtime_error("no release FIFO");
  char buffer[16];
  // Returns only at end of file, after the test's writer has opened and closed the release FIFO,
  // or when a read fails.
  while (::read(release, buffer, sizeof buffer) > 0) {
  }
  ::close(release);
}

class TestSpeechEngine final : public WorkerWhisperTranscribing {
 public:
  TestSpeechEngine(std::string speechModel, std::string vadModel,
                   std::shared_ptr<DeterministicWorkerEngineFactory::FirstTranscription> first)
      : speechModel_(std::move(speechModel)), vadModel_(std::move(vadModel)), first_(std::move(first)) {}

  bool isLoaded() const override { return loaded_; }

  void load(std::stop_token) override {
    requireModelFile(speechModel_);
    requireModelFile(vadModel_);
    loaded_ = true;
  }

  NativeTranscriptionResponse transcribe(std::stop_token, const TranscriptionRequest& request,
                                         const ASRSchedulerToken& grant) override {
    std::string_view directive = request.sessionId;
    // exchange(true) lets exactly one request take the directive, even when several threads or
    // engines race for it. An empty directive is never consumed.
    if (first_ && !first_->directive.empty() && !first_->taken.exchange(true)) directive = first_->directive;
    // After hold or slow, the request goes on to an ordinary answer built from its samples.
    if (directive.starts_with("hold:")) holdAt(std::string(directive.substr(5)));
    if (directive.starts_with("slow:")) {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(std::string(directive.substr(5)))));
    }
    if (directive.starts_with("fail:")) throwCode(directive.substr(5));
    if (directive == "throw") throw std::runtime_error("test speech engine broke");

    const std::span<const float> samples = request.samples;
    float peak = 0;
    // The peak is the largest absolute sample. With no samples it stays 0, which makes
    // noSpeechProb 1.
    for (float sample : samples) peak = std::max(peak, std::fabs(sample));
    NativeTranscriptionResponse response;
    response.accepted = true;
    // For example, samples {0.1, -0.25, 0} give "heard 3 samples peaking at 0.25".
    response.text = directive.starts_with("say:") ? std::string(directive.substr(4))
                                                  : "heard " + std::to_string(samples.size()) +
                                                        " samples peaking at " + formatPeak(peak);
    response.language = "en";
    response.noSpeechProb = peak > 0 ? 0.0f : 1.0f;
    response.asr.whisperMs = 1;
    // The grant's wait and budget figures are passed through so tests can see what the scheduler
    // decided.
    response.asr.waitMs = grant.waitMs;
    response.asr.budgetMs = grant.budgetMs;
    response.asr.budgetExceeded = grant.budgetExceeded;
    return response;
  }

  void unload() noexcept override { loaded_ = false; }

 private:
  std::string speechModel_;
  std::string vadModel_;
  std::shared_ptr<DeterministicWorkerEngineFactory::FirstTranscription> first_;
  std::atomic<bool> loaded_{false};
};

class TestPolishEngine final : public WorkerPolishProcessing {
 public:
  static bool isDirective(std::string_view text) {
    // Text steers the engine only with one of these prefixes; any other text, including text made
    // with "say:", falls back to the request id.
    for (std::string_view prefix : {"hang-", "slow-", "fail-", "throw-", "reject-", "exit-", "hold:"}) {
      if (text.starts_with(prefix)) return true;
    }
    return false;
  }

  TestPolishEngine(std::string model, std::shared_ptr<NativeWorkerSupportLogger> logger)
      : model_(std::move(model)), logger_(std::move(logger)) {}

  bool isLoaded() const override { return loaded_; }

  void load(std::stop_token) override {
    requireModelFile(model_);
    loaded_ = true;
  }

  NativePolishResponse polish(std::stop_token, const NativePolishRequest& request) override {
    const std::string_view directive = isDirective(request.text) ? std::string_view(request.text)
                                                                  : std::string_view(request.requestId);
    if (directive.starts_with("hold:")) holdAt(std::string(directive.substr(5)));
    // _Exit ends the process without running destructors or flushing buffers, so the worker dies
    // mid-request.
    if (directive.starts_with("exit-")) std::_Exit(3);
    if (directive.starts_with("reject-")) {
      return NativePolishResponse{"Rejected text.", 2, std::string("test validation rejected")};
    }
    if (directive.starts_with("hang-")) {
      std::unique_lock lock(mutex_);
      // cancelled_ is never cleared, so a cancel that arrives before the request, or an id that
      // was cancelled earlier, returns at once.
      cancelledChanged_.wait(lock, [&] { return cancelled_.count(request.requestId) > 0; });
      return NativePolishResponse{"partial", 0, std::nullopt};
    }
    if (directive.starts_with("slow-")) {
      // stoll stops at the first non-digit, so "slow-250-x" sleeps 250 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoll(std::string(directive.substr(5)))));
    }
    if (directive.starts_with("fail-")) {
      const std::string_view rest = directive.substr(5);
      // Only the text up to the next '-' is the code, so "fail-X-7" throws code X.
      throwCode(rest.substr(0, rest.find('-')));
    }
    if (directive.starts_with("throw-")) throw std::logic_error("test polish engine broke");

    std::string text = request.text;
    // Capitalises the first letter and appends a full stop unless one is already there: "hello"
    // becomes "Hello.", and empty text becomes ".".
    if (!text.empty()) text[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (text.empty() || text.back() != '.') text += '.';
    return NativePolishResponse{std::move(text), 2, std::nullopt};
  }

  void cancel(std::string_view requestId) noexcept override {
    // Logged before the request can see it, so the entry precedes the request's outcome.
    logger_->info("test_polish_engine_cancelled", {{"operation", "polish"}});
    {
      std::lock_guard lock(mutex_);
      cancelled_.emplace(requestId);
    }
    // Notifies after the lock is released, so woken waiters can take the mutex straight away.
    cancelledChanged_.notify_all();
  }

  void unload() noexcept override { loaded_ = false; }

 private:
  std::string model_;
  std::shared_ptr<NativeWorkerSupportLogger> logger_;
  std::atomic<bool> loaded_{false};
  std::mutex mutex_;
  std::condition_variable cancelledChanged_;
  std::set<std::string, std::less<>> cancelled_;
};

}  // namespace

DeterministicWorkerEngineFactory::DeterministicWorkerEngineFactory(std::shared_ptr<NativeWorkerSupportLogger> logger,
                                                                   std::string firstTranscription)
    : logger_(std::move(logger)), firstTranscription_(std::make_shared<FirstTranscription>()) {
  firstTranscription_->directive = std::move(firstTranscription);
}

WorkerEngines DeterministicWorkerEngineFactory::makeEngines(const WorkerEngineConfiguration& configuration) {
  // Every call makes new engines, but they share the factory's logger and its first-transcription
  // state.
  return WorkerEngines{
      std::make_shared<TestSpeechEngine>(configuration.models.speechModelPath, configuration.models.vadModelPath,
                                         firstTranscription_),
      std::make_shared<TestPolishEngine>(configuration.models.polishModelPath, logger_)};
}

}  // namespace murmurel
