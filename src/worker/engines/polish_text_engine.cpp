/*
 * Puts the rule-based polish inside an engine with a load, unload and cancel lifecycle. load
 * builds the Chinese converter and publishes it under mutex_. polish copies the shared pointer and
 * registers a stop_source under the request id, then runs applyPolishTextRules with that source's
 * token and times the run with the injected clock. cancel signals every source registered under an
 * id. unload drops only the engine's own pointer, so running requests keep theirs.
 */
#include "worker/engines/polish_text_engine.h"

#include <chrono>

#include "base/cancellation.h"
#include "worker/engines/polish_chinese_converter.h"

namespace murmurel {

PolishTextEngine::PolishTextEngine(const Clock& clock) : PolishTextEngine(clock, Hooks{}) {}

PolishTextEngine::PolishTextEngine(const Clock& clock, Hooks hooks) : clock_(clock), hooks_(std::move(hooks)) {}

PolishTextEngine::~PolishTextEngine() = default;

bool PolishTextEngine::isLoaded() const { return loaded_.load(); }

void PolishTextEngine::load(std::stop_token stop) {
  throwIfCancelled(stop);
  if (isLoaded()) return;
  // Reading the tables takes a while; concurrent loads each build their own and the
  // first to finish is kept.
  auto converter = std::make_shared<const PolishChineseConverter>();
  throwIfCancelled(stop);
  std::lock_guard lock(mutex_);
  // A converter built by a slower concurrent load is discarded here when its local pointer goes
  // out of scope.
  if (converter_ == nullptr) converter_ = std::move(converter);
  loaded_ = true;
}

void PolishTextEngine::unload() {
  // Declared before the lock, so a converter that loses its last reference here is destroyed after
  // the lock is released.
  std::shared_ptr<const PolishChineseConverter> dropped;
  std::lock_guard lock(mutex_);
  dropped.swap(converter_);
  loaded_ = false;
}

void PolishTextEngine::cancel(std::string_view requestId) {
  std::lock_guard lock(mutex_);
  auto [first, last] = running_.equal_range(requestId);
  for (auto it = first; it != last; ++it) it->second.request_stop();
}

PolishTextResult PolishTextEngine::polish(std::stop_token stop, const std::string& requestId,
                                          const PolishTextInput& input) {
  const Clock::Instant started = clock_.now();
  std::stop_source requestStop;
  std::shared_ptr<const PolishChineseConverter> converter;
  Registry::iterator entry;
  {
    std::lock_guard lock(mutex_);
    if (converter_ == nullptr) {
      throw PolishTextEngineException(PolishTextEngineError::notLoaded, "polish engine is not loaded");
    }
    converter = converter_;
    // The multimap allows duplicate ids; the returned iterator lets Unregister erase exactly this
    // request's entry.
    entry = running_.emplace(requestId, requestStop);
  }
  // Its destructor runs on return and on exceptions alike, so a cancelled or failed request always
  // leaves running_.
  struct Unregister {
    PolishTextEngine& engine;
    Registry::iterator entry;
    ~Unregister() {
      std::lock_guard lock(engine.mutex_);
      engine.running_.erase(entry);
    }
  } unregister{*this, entry};
  // The caller's stop and cancel(requestId) end the request alike.
  std::stop_callback forward(stop, [&requestStop] { requestStop.request_stop(); });

  if (hooks_.requestStarted) hooks_.requestStarted(requestId);
  PolishTextRulesResult rules =
      applyPolishTextRules(requestStop.get_token(), input, converter.get(), hooks_.stopCheckpoint);

  PolishTextResult result;
  result.text = std::move(rules.text);
  result.fallbackReason = std::move(rules.fallbackReason);
  // duration_cast truncates, so 7.9 ms reports as 7.
  result.elapsedMs = std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started).count();
  return result;
}

}  // namespace murmurel
