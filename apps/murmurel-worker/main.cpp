// The worker process Murmurel spawns for speech recognition and polish.

#include <map>
#include <memory>

#include "native_worker_entry.h"
#include "worker/native_worker_support_logger.h"
#include "worker/standard_worker_engine_factory.h"

int main() {
  using namespace murmurel;
  runNativeWorker([](std::shared_ptr<NativeWorkerSupportLogger> logger) {
    // ---- The engines this build can run: every engine is registered here, and only here. ----
    StandardWorkerEngineFactory::SpeechEngineBuilder speech;  // none yet
    std::map<PolishRuntimeKind, StandardWorkerEngineFactory::PolishEngineBuilder> polish;  // none yet
    // -------------------------------------------------------------------------------------
    // Without a speech engine the worker answers every initialize with the failed health:
    // what it honestly is.
    return std::make_shared<StandardWorkerEngineFactory>(std::move(logger), std::move(speech), std::move(polish));
  });
}
