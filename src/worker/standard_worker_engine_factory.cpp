#include "worker/standard_worker_engine_factory.h"

#include <string>
#include <string_view>

#include "worker/native_worker_support_logger.h"
#include "worker/worker_error_code.h"

namespace murmurel {
namespace {

// What `builder` builds for `configuration`; null, with the reason logged as `message`,
// when there is no builder or it throws or builds nothing. `engine` names the engine in
// the reason ("speech" gives "speech_engine_unavailable" or "speech_engine_not_built").
template <typename Engine>
std::shared_ptr<Engine> builtEngineOrLogged(
    const std::function<std::shared_ptr<Engine>(const WorkerEngineConfiguration&)>& builder,
    const WorkerEngineConfiguration& configuration, NativeWorkerSupportLogger& logger, std::string_view engine,
    std::string_view message) {
  std::shared_ptr<Engine> built;
  std::exception_ptr failure;
  if (builder) {
    try {
      built = builder(configuration);
    } catch (...) {
      failure = std::current_exception();
    }
  }
  if (!built) {
    NativeWorkerLogData data{
        {"operation", "initialize"},
        {"fallback_reason", std::string(engine) + (builder ? "_engine_not_built" : "_engine_unavailable")}};
    if (failure) data.insert_or_assign("error_code", workerErrorCode(failure));
    logger.error(message, data);
  }
  return built;
}

}  // namespace

StandardWorkerEngineFactory::StandardWorkerEngineFactory(std::shared_ptr<NativeWorkerSupportLogger> logger,
                                                         SpeechEngineBuilder speech, PolishEngineBuilder polish)
    : logger_(std::move(logger)), speech_(std::move(speech)), polish_(std::move(polish)) {}

WorkerEngines StandardWorkerEngineFactory::makeEngines(const WorkerEngineConfiguration& configuration) {
  WorkerEngines engines;
  engines.whisper =
      builtEngineOrLogged(speech_, configuration, *logger_, "speech", "native_worker_speech_engine_unavailable");
  engines.polish =
      builtEngineOrLogged(polish_, configuration, *logger_, "polish", "native_worker_polish_runtime_unavailable");
  return engines;
}

}  // namespace murmurel
