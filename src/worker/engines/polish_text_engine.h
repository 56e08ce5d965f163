#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "worker/engines/polish_text_engine_error.h"
#include "worker/engines/polish_text_rules.h"

namespace murmurel {

class PolishChineseConverter;

struct PolishTextResult {
  std::string text;
  // Time spent in the engine, whole milliseconds rounded down.
  std::int64_t elapsedMs = 0;
  // Set when the engine's own checks rejected the text; the caller keeps the raw
  // transcript then.
  std::optional<std::string> fallbackReason;
};

// The worker's polish engine on Linux: the rule-based clean-up of polish_text_rules.h
// in place of a language model, with the loading, timing and per-request cancellation
// that the worker runtime expects of its polish engine.
class PolishTextEngine {
 public:
  struct Hooks {
    // Called on the polishing thread once the request can be cancelled by its id.
    std::function<void(std::string_view requestId)> requestStarted;
    // Called on the polishing thread at every point where a request checks for a stop.
    std::function<void()> stopCheckpoint;
  };

  explicit PolishTextEngine(const Clock& clock);
  PolishTextEngine(const Clock& clock, Hooks hooks);
  ~PolishTextEngine();
  PolishTextEngine(const PolishTextEngine&) = delete;
  PolishTextEngine& operator=(const PolishTextEngine&) = delete;

  // Cheap and never blocks, also while load() runs on another thread.
  bool isLoaded() const;

  // Loads the Chinese conversion tables. A second call, also while the first runs, is
  // harmless. Throws PolishTextEngineException(loadFailed), or CancellationError when
  // `stop` was requested (the engine then stays unloaded).
  void load(std::stop_token stop);

  // Throws CancellationError when `stop` is requested or cancel(requestId) arrives
  // while the request runs, PolishTextEngineException(notLoaded) when not loaded.
  PolishTextResult polish(std::stop_token stop, const std::string& requestId, const PolishTextInput& input);

  // Stops every running request with this id; safe from any thread at any time. An id
  // that is not running, also one that has finished or not started yet, is ignored:
  // remembering ids for requests that may never come would only grow, and the worker
  // turns a late result into a time-out by itself.
  void cancel(std::string_view requestId);

  // Requests already running keep the tables they started with.
  void unload();

 private:
  using Registry = std::multimap<std::string, std::stop_source, std::less<>>;

  const Clock& clock_;
  Hooks hooks_;
  mutable std::mutex mutex_;
  std::shared_ptr<const PolishChineseConverter> converter_;
  // Mirrors converter_ != nullptr; changed only under mutex_.
  std::atomic<bool> loaded_{false};
  Registry running_;
};

}  // namespace murmurel
