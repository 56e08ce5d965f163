#include "worker/standard_worker_engine_factory.h"

#include "worker/native_worker_support_logger.h"
#include "worker/worker_error_code.h"

namespace murmurel {

StandardWorkerEngineFactory::StandardWorkerEngineFactory(std::shared_ptr<NativeWorkerSupportLogger> logger,
                                                         SpeechEngineBuilder speech,
                                                         std::map<PolishRuntimeKind, PolishEngineBuilder> polish)
    : logger_(std::move(logger)), speech_(std::move(speech)), polish_(std::move(polish)) {}

WorkerEngines StandardWorkerEngineFactory::makeEngines(const WorkerEngineConfiguration& configuration) {
  WorkerEngines engines;

  std::exception_ptr speechFailure;
  if (speech_) {
    try {
      engines.whisper = speech_(configuration);
    } catch (...) {
      speechFailure = std::current_exception();
    }
  }
  if (!engines.whisper) {
    NativeWorkerLogData data{{"operation", "initialize"},
                             {"fallback_reason", speech_ ? "speech_engine_not_built" : "speech_engine_unavailable"}};
    if (speechFailure) data.insert_or_assign("error_code", workerErrorCode(speechFailure));
    logger_->error("native_worker_speech_engine_unavailable", data);
  }

  const std::string kind(toString(configuration.polishRuntime));
  const auto builder = polish_.find(configuration.polishRuntime);
  std::exception_ptr polishFailure;
  if (builder != polish_.end() && builder->second) {
    try {
      engines.polish = builder->second(configuration);
    } catch (...) {
      polishFailure = std::current_exception();
    }
  }
  if (!engines.polish) {
    // Say which runtime was asked for: a kind this platform has no engine for (MLX and
    // LiteRT-LM do not exist here) must read as such, not as a broken model.
    NativeWorkerLogData data{{"operation", "initialize"},
                             {"fallback_reason", builder == polish_.end() ? kind + "_runtime_unavailable"
                                                                          : kind + "_engine_not_built"}};
    if (polishFailure) data.insert_or_assign("error_code", workerErrorCode(polishFailure));
    logger_->error("native_worker_polish_runtime_unavailable", data);
  }
  return engines;
}

}  // namespace murmurel
