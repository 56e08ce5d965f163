// The worker process Murmurel spawns for speech recognition and polish.

#include <memory>

#include "base/clock.h"
#include "native_worker_entry.h"
#include "worker/engines/polish_text_worker_engine.h"
#include "worker/engines/whisper_speech_recognizer.h"
#include "worker/native_worker_support_logger.h"
#include "worker/standard_worker_engine_factory.h"

int main() {
  using namespace murmurel;
  runNativeWorker([](std::shared_ptr<NativeWorkerSupportLogger> logger) {
    // ---- The engines this build can run: every engine is registered here, and only here. ----
    // Speech: voice-activity detection, then our Whisper engine on the speech alone.
    StandardWorkerEngineFactory::SpeechEngineBuilder speech = whisperSpeechEngineBuilder(MonotonicClock::instance());
    // Polish: our deterministic, rule-based text engine.
    StandardWorkerEngineFactory::PolishEngineBuilder polish =
        polishTextEngineBuilder(logger, MonotonicClock::instance());
    // -------------------------------------------------------------------------------------
    return std::make_shared<StandardWorkerEngineFactory>(std::move(logger), std::move(speech), std::move(polish));
  });
}
