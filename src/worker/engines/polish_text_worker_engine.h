#pragma once

#include <memory>
#include <stop_token>
#include <string_view>

#include "worker/engines/polish_text_engine.h"
#include "worker/standard_worker_engine_factory.h"
#include "worker/worker_engines.h"

namespace murmurel {

class Clock;
class NativeWorkerSupportLogger;

// The polish engine the worker runtime holds on Linux: the rule-based PolishTextEngine
// answers the requests a language model would. The polish model file of the
// configuration is still opened and checked by the runtime; its content is not used.
//
// Errors as the runtime reads them: a request stopped by cancel(requestId) (its time-out
// or shutdown) ends with requestTimedOut, which leaves polish available; a stop of the
// caller's own token stays a CancellationError; polish() while unloaded is
// polishUnavailable.
class PolishTextWorkerEngine final : public WorkerPolishProcessing {
 public:
  explicit PolishTextWorkerEngine(const Clock& clock, PolishTextEngine::Hooks hooks = {});

  bool isLoaded() const override;
  // Returns without loading when `stop` is requested; the runtime reads isLoaded().
  void load(std::stop_token stop) override;
  NativePolishResponse polish(std::stop_token stop, const NativePolishRequest& request) override;
  void cancel(std::string_view requestId) noexcept override;
  void unload() noexcept override;

 private:
  PolishTextEngine engine_;
};

// Builds the engine for a configuration and logs that it stands in for a language model,
// with the polish model file it does not read.
std::shared_ptr<WorkerPolishProcessing> makePolishTextWorkerEngine(const WorkerEngineConfiguration& configuration,
                                                                   NativeWorkerSupportLogger& logger,
                                                                   const Clock& clock);

// What the worker's entry point registers with StandardWorkerEngineFactory as its polish
// engine. `clock` times the requests and must outlive the engines.
StandardWorkerEngineFactory::PolishEngineBuilder polishTextEngineBuilder(
    std::shared_ptr<NativeWorkerSupportLogger> logger, const Clock& clock);

}  // namespace murmurel
