#include "worker/native_worker_service.h"

#include <system_error>
#include <utility>
#include <vector>

#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/protocol/native_runtime_payload_codec.h"
#include "worker/worker_runtime.h"

namespace murmurel {
namespace {

using Codec = NativeRuntimePayloadCodec;

std::string errorCode(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const NativeRuntimeException& e) {
    return std::string(toString(e.error()));
  } catch (...) {
    // Engines' own errors and anything unforeseen: the application learns only that
    // the worker could not answer.
    return std::string(toString(NativeRuntimeError::workerUnavailable));
  }
}

// What the success entry of a recognition request carries, from the response sent.
NativeWorkerLogData transcriptionData(const NativeTranscriptionResponse& response) {
  return {{"accepted", response.accepted},
          {"skipped_reason", response.skippedReason.value_or("")},
          {"asr_wait_ms", response.asr.waitMs},
          {"asr_budget_ms", response.asr.budgetMs},
          {"asr_budget_exceeded", response.asr.budgetExceeded}};
}

// A recognition request read from the wire, its samples unpacked for the runtime. The
// request's samples view `samples`; moving the value keeps them where they are.
struct ReceivedTranscription {
  ReceivedTranscription() = default;
  ReceivedTranscription(ReceivedTranscription&&) = default;
  // A copy's request would still view the original's samples.
  ReceivedTranscription(const ReceivedTranscription&) = delete;
  ReceivedTranscription& operator=(const ReceivedTranscription&) = delete;

  std::vector<float> samples;
  TranscriptionRequest request;
};

ReceivedTranscription receiveTranscription(const std::string& bytes) {
  NativeTranscriptionRequest wire = Codec::decode<NativeTranscriptionRequest>(bytes);
  ReceivedTranscription received;
  // The codec refused a payload of partial samples already.
  received.samples = Codec::decodeSamples(wire.audioSampleData);
  received.request.requestId = std::move(wire.requestId);
  received.request.sessionId = std::move(wire.sessionId);
  received.request.kind = wire.kind;
  received.request.sequence = wire.sequence;
  received.request.samples = received.samples;
  received.request.sampleRate = wire.sampleRate;
  received.request.promptContext = std::move(wire.promptContext);
  return received;
}

}  // namespace

NativeWorkerService::NativeWorkerService(std::shared_ptr<WorkerRuntime> runtime,
                                         std::shared_ptr<NativeWorkerSupportLogger> logger, TaskPool& pool)
    : runtime_(std::move(runtime)), logger_(std::move(logger)), requests_(pool, "worker-request") {}

NativeWorkerService::~NativeWorkerService() { requests_.waitUntilIdle(); }

std::size_t NativeWorkerService::runningRequestCount() const { return requests_.runningCount(); }

void NativeWorkerService::startRequest(std::string request, Reply reply, std::string_view operation,
                                       std::function<Outcome(const std::string& request)> body) {
  const Reply refuse = reply;  // the only way to answer if no thread can be had
  try {
    // The request's bytes, its reply and its body go with the item, before the
    // destructor's wait lets the service be released.
    requests_.start([this, operation, request = std::move(request), reply = std::move(reply),
                     body = std::move(body)] { respond(reply, operation, request.size(), [&] { return body(request); }); });
  } catch (const std::system_error&) {
    logger_->error("native_worker_request_failed",
                   {{"operation", operation}, {"error_code", toString(NativeRuntimeError::workerUnavailable)}});
    refuse(std::nullopt, std::string(toString(NativeRuntimeError::workerUnavailable)));
  }
}

void NativeWorkerService::respond(const Reply& reply, std::string_view operation, std::size_t payloadBytes,
                                  const std::function<Outcome()>& body) {
  logger_->info("native_worker_request_started", {{"operation", operation}, {"payload_bytes", payloadBytes}});
  Outcome outcome;
  try {
    outcome = body();
  } catch (...) {
    const std::string code = errorCode(std::current_exception());
    logger_->error("native_worker_request_failed", {{"operation", operation}, {"error_code", code}});
    reply(std::nullopt, code);
    return;
  }
  NativeWorkerLogData data = std::move(outcome.successData);
  data.insert_or_assign("operation", operation);
  data.insert_or_assign("response_bytes", outcome.response.size());
  logger_->info("native_worker_request_succeeded", data);
  reply(std::move(outcome.response), std::nullopt);
}

void NativeWorkerService::initialize(std::string request, Reply reply) {
  startRequest(std::move(request), std::move(reply), "initialize", [this](const std::string& bytes) {
    const auto decoded = Codec::decode<NativeInitializeRequest>(bytes);
    if (decoded.configuration) {
      // Written before the runtime judges it, so a refused configuration's paths are
      // in the log too.
      logger_->info("native_worker_configuration_received",
                    {{"operation", "initialize"},
                     {"speech_model_path", decoded.configuration->speechModelPath},
                     {"vad_model_path", decoded.configuration->vadModelPath},
                     {"polish_model_path", decoded.configuration->polishModelPath}});
    } else {
      logger_->info("native_worker_configuration_reused",
                    {{"operation", "initialize"}, {"fallback_reason", "configuration_not_supplied"}});
    }
    const NativeRuntimeHealth health = runtime_->initialize(decoded.configuration);
    return Outcome{Codec::encode(NativeInitializeResponse{health}), {}};
  });
}

void NativeWorkerService::health(std::string request, Reply reply) {
  startRequest(std::move(request), std::move(reply), "health", [this](const std::string& bytes) {
    // Only a check that the request is well formed; nothing in it is applied.
    Codec::decode<NativeInitializeRequest>(bytes);
    return Outcome{Codec::encode(NativeInitializeResponse{runtime_->currentHealth()}), {}};
  });
}

void NativeWorkerService::transcribeFinal(std::string request, Reply reply) {
  startRequest(std::move(request), std::move(reply), "transcribe_final", [this](const std::string& bytes) {
    const ReceivedTranscription received = receiveTranscription(bytes);
    const NativeTranscriptionResponse response = runtime_->transcribeFinal({}, received.request);
    return Outcome{Codec::encode(response), transcriptionData(response)};
  });
}

void NativeWorkerService::tryTranscribeEager(std::string request, Reply reply) {
  startRequest(std::move(request), std::move(reply), "transcribe_eager", [this](const std::string& bytes) {
    // A request of kind final sent here still takes the eager road.
    const ReceivedTranscription received = receiveTranscription(bytes);
    const NativeTranscriptionResponse response = runtime_->tryTranscribeEager({}, received.request);
    return Outcome{Codec::encode(response), transcriptionData(response)};
  });
}

void NativeWorkerService::polish(std::string request, Reply reply) {
  startRequest(std::move(request), std::move(reply), "polish", [this](const std::string& bytes) {
    const auto decoded = Codec::decode<NativePolishRequest>(bytes);
    return Outcome{Codec::encode(runtime_->polish({}, decoded)), {}};
  });
}

void NativeWorkerService::shutdown(std::string request, Reply reply) {
  startRequest(std::move(request), std::move(reply), "shutdown", [this](const std::string& bytes) {
    // Only a check: a request that cannot be read does not shut the worker down.
    Codec::decode<NativeShutdownRequest>(bytes);
    return Outcome{Codec::encode(runtime_->shutdown({})), {}};
  });
}

}  // namespace murmurel
