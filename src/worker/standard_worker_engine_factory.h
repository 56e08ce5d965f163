#pragma once

#include <functional>
#include <memory>

#include "worker/worker_engines.h"

namespace murmurel {

class NativeWorkerSupportLogger;

// Builds the engines that exist on this platform: one builder for the speech engine and
// one for the polish engine, registered by the worker's entry point. A missing builder,
// or one that throws or builds nothing, leaves that engine out and says why in the log;
// the runtime then reports what it can do (no speech engine: failed; no polish engine:
// polish unavailable).
class StandardWorkerEngineFactory final : public WorkerEngineFactory {
 public:
  using SpeechEngineBuilder =
      std::function<std::shared_ptr<WorkerWhisperTranscribing>(const WorkerEngineConfiguration&)>;
  using PolishEngineBuilder = std::function<std::shared_ptr<WorkerPolishProcessing>(const WorkerEngineConfiguration&)>;

  StandardWorkerEngineFactory(std::shared_ptr<NativeWorkerSupportLogger> logger, SpeechEngineBuilder speech,
                              PolishEngineBuilder polish);

  WorkerEngines makeEngines(const WorkerEngineConfiguration& configuration) override;

 private:
  std::shared_ptr<NativeWorkerSupportLogger> logger_;
  SpeechEngineBuilder speech_;
  PolishEngineBuilder polish_;
};

}  // namespace murmurel
