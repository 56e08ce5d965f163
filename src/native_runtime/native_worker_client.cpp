#include "native_runtime/native_worker_client.h"

#include <algorithm>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/one_shot.h"
#include "base/uuid.h"
#include "diagnostics/logger.h"
#include "native_runtime/protocol/native_runtime_error.h"
#include "native_runtime/protocol/native_runtime_payload_codec.h"
#include "native_runtime/request_timeout_box.h"
#include "native_runtime/single_resume.h"

namespace murmurel {
namespace {

using Level = Logger::Level;
using nlohmann::json;

constexpr Logger::Component kComponent = Logger::Component::service;
constexpr std::string_view kShutdownReason = "shutdown";

std::exception_ptr runtimeError(NativeRuntimeError error) {
  return std::make_exception_ptr(NativeRuntimeException(error));
}

std::exception_ptr workerUnavailable(std::string message) {
  return std::make_exception_ptr(NativeFailure(NativeRuntimeError::workerUnavailable, std::move(message)));
}

json operationData(const std::string& operation) { return json{{"operation", operation}}; }

// The wire form of a recognition request: its samples packed as the protocol carries them.
NativeTranscriptionRequest wireRequest(const TranscriptionRequest& request) {
  NativeTranscriptionRequest wire;
  wire.requestId = request.requestId;
  wire.sessionId = request.sessionId;
  wire.kind = request.kind;
  wire.sequence = request.sequence;
  wire.audioSampleData = NativeRuntimePayloadCodec::encodeSamples(request.samples);
  wire.sampleRate = request.sampleRate;
  wire.promptContext = request.promptContext;
  return wire;
}

// Reads a successful reply. The reply is decoded in full before the claim is tried,
// so a late reply costs its decode and is then dropped as a duplicate.
template <typename Response>
void decodeReply(const std::string& bytes, const std::string& operation, SingleResume<Response>& completion,
                 RequestTimeoutBox& timeout, Logger& logger) {
  std::optional<Response> decoded;
  try {
    decoded = NativeRuntimePayloadCodec::decode<Response>(bytes);
  } catch (...) {
    // The decoder's own error is dropped; the caller only learns the payload was bad.
  }
  if (!decoded) {
    completion.resumeThrowing(runtimeError(NativeRuntimeError::invalidPayload), [&] {
      timeout.cancel();
      const NativeRuntimeException error(NativeRuntimeError::invalidPayload);
      logger.log(Level::warn, kComponent, "native_worker_client_response_decode_failed", std::string_view(error.what()),
                 operationData(operation));
    });
    return;
  }
  completion.resumeReturning(std::move(*decoded), [&] {
    timeout.cancel();
    logger.info(kComponent, "native_worker_client_request_completed", operationData(operation));
  });
}

// Sorts a reply by what it carries: a document alone is decoded; a code alone names
// the worker's error; both, or neither, break the protocol.
template <typename Response>
void handleReply(const std::optional<std::string>& responseData, const std::optional<std::string>& errorCode,
                 const std::string& operation, SingleResume<Response>& completion, RequestTimeoutBox& timeout,
                 Logger& logger) {
  if (responseData && !errorCode) {
    decodeReply(*responseData, operation, completion, timeout, logger);
    return;
  }
  if (responseData && errorCode) {
    completion.resumeThrowing(runtimeError(NativeRuntimeError::invalidPayload), [&] {
      timeout.cancel();
      logger.log(Level::warn, kComponent, "native_worker_client_invalid_reply", operationData(operation));
    });
    return;
  }
  if (errorCode) {
    const std::optional<NativeRuntimeError> known = nativeRuntimeErrorFromString(*errorCode);
    // The code text itself stays out of the log: it is whatever the worker sent.
    completion.resumeThrowing(known ? runtimeError(*known) : workerUnavailable(*errorCode), [&] {
      timeout.cancel();
      logger.log(Level::warn, kComponent, "native_worker_client_request_failed",
                 json{{"operation", operation}, {"known_worker_error", known.has_value()}});
    });
    return;
  }
  completion.resumeThrowing(runtimeError(NativeRuntimeError::invalidPayload), [&] {
    timeout.cancel();
    logger.log(Level::warn, kComponent, "native_worker_client_empty_response", operationData(operation));
  });
}

}  // namespace

std::shared_ptr<NativeWorkerClient> NativeWorkerClient::create(Logger& logger, Configuration configuration) {
  return std::make_shared<NativeWorkerClient>(Passkey{}, logger, std::move(configuration));
}

NativeWorkerClient::NativeWorkerClient(Passkey, Logger& logger, Configuration configuration)
    : logger_(logger),
      serviceName_(std::move(configuration.serviceName)),
      transportFactory_(std::move(configuration.transportFactory)),
      requestTimeout_(configuration.requestTimeout),
      polishRequestTimeout_(configuration.polishRequestTimeout),
      shutdownRequestTimeout_(configuration.shutdownRequestTimeout),
      timeoutScheduler_(std::move(configuration.timeoutScheduler)),
      startGate_(std::move(configuration.startGate)) {
  if (!timeoutScheduler_) throw std::invalid_argument("NativeWorkerClient needs a time-out scheduler");
}

double NativeWorkerClient::polishTimeoutInterval(std::int64_t polishTimeoutMs, double polishRequestTimeout) {
  double seconds = static_cast<double>(polishTimeoutMs) / 1000.0;
  seconds = std::max(seconds, 0.001);
  return std::min(seconds, polishRequestTimeout);
}

double NativeWorkerClient::transcriptionTimeoutInterval(const TranscriptionRequest& request,
                                                        double requestTimeout) {
  if (request.sampleRate <= 0) return requestTimeout;
  const auto samples = static_cast<double>(request.samples.size());
  return requestTimeout + samples / static_cast<double>(request.sampleRate);
}

std::string NativeWorkerClient::workerConnectionState() const {
  std::lock_guard guard(lock_);
  return transport_ ? "connected" : "disconnected";
}

std::uint64_t NativeWorkerClient::workerExitCount() const {
  std::lock_guard guard(lock_);
  return workerExitCount_;
}

std::shared_ptr<NativeWorkerClientTransport> NativeWorkerClient::getTransport() {
  {
    std::lock_guard guard(lock_);
    if (transport_) return transport_;
  }

  std::shared_ptr<NativeWorkerClientTransport> fresh = transportFactory_(serviceName_);
  const std::weak_ptr<NativeWorkerClient> weakSelf = weak_from_this();
  const std::weak_ptr<NativeWorkerClientTransport> weakTransport = fresh;
  fresh->setInterruptionHandler([weakSelf, weakTransport] {
    auto self = weakSelf.lock();
    auto transport = weakTransport.lock();
    if (self && transport) self->clearCachedTransport(transport, "interrupted");
  });
  fresh->setInvalidationHandler([weakSelf, weakTransport] {
    auto self = weakSelf.lock();
    auto transport = weakTransport.lock();
    if (self && transport) self->clearCachedTransport(transport, "invalidated");
  });

  std::shared_ptr<NativeWorkerClientTransport> existing;
  {
    std::lock_guard guard(lock_);
    if (transport_) {
      existing = transport_;
    } else {
      transport_ = fresh;
    }
  }
  if (existing) {
    // Another caller made one in the meantime; ours was never resumed.
    fresh->invalidate();
    logger_.info(kComponent, "native_worker_client_extra_connection_discarded", json{{"service_name", serviceName_}});
    return existing;
  }
  fresh->resume();
  logger_.info(kComponent, "native_worker_client_connection_created", json{{"service_name", serviceName_}});
  return fresh;
}

void NativeWorkerClient::forgetTransport(const std::shared_ptr<NativeWorkerClientTransport>& transport) {
  std::lock_guard guard(lock_);
  if (transport_ == transport) transport_.reset();
}

void NativeWorkerClient::invalidateTransport(const std::shared_ptr<NativeWorkerClientTransport>& transport,
                                             std::string_view reason, bool stoppedByQuit) {
  forgetTransport(transport);
  transport->invalidate();
  // The end of a shutdown is the connection's ordinary end, and a worker gone with the
  // quit no fault either; every other reason is one.
  json data{{"reason", reason}, {"connection_invalidated", true}};
  if (stoppedByQuit) data["stopped_by_quit"] = true;
  logger_.log(reason == kShutdownReason || stoppedByQuit ? Level::info : Level::warn, kComponent,
              "native_worker_client_connection_invalidated", data);
}

void NativeWorkerClient::clearCachedTransport(const std::shared_ptr<NativeWorkerClientTransport>& transport,
                                              std::string_view reason) {
  bool cleared = false;
  {
    std::lock_guard guard(lock_);
    if (transport_ && transport_ == transport) {
      transport_.reset();
      cleared = true;
      // The platform ended the connection in use: the worker is gone (the client's own
      // invalidations clear the cache first, so their handlers never get here).
      ++workerExitCount_;
    }
  }
  if (cleared) {
    // Once the quit was asked for, a worker that goes went with it: the signal that asked
    // for the quit reached the worker too (a logout, a closed terminal), or the session
    // killed what was left of it.
    const bool stoppedByQuit = startGate_ && startGate_->isClosed();
    json data{{"reason", reason}};
    if (stoppedByQuit) data["stopped_by_quit"] = true;
    logger_.log(stoppedByQuit ? Level::info : Level::warn, kComponent, "native_worker_client_connection_cleared", data);
  } else {
    logger_.info(kComponent, "native_worker_client_stale_connection_handler_ignored", json{{"reason", reason}});
  }
}

template <typename Response, typename Request>
Response NativeWorkerClient::send(const std::string& operation, const Request& request, ProxyCall call) {
  return sendWithTransport<Response>(operation, request, requestTimeout_, true, call).response;
}

template <typename Response, typename Request>
NativeWorkerClientSendResult<Response> NativeWorkerClient::sendWithTransport(const std::string& operation,
                                                                             const Request& request,
                                                                             double timeoutInterval,
                                                                             bool invalidateOnTimeout, ProxyCall call) {
  std::string requestBytes;
  try {
    requestBytes = NativeRuntimePayloadCodec::encode(request);
  } catch (const std::exception& error) {
    logger_.log(Level::warn, kComponent, "native_worker_client_request_encode_failed", std::string_view(error.what()),
                operationData(operation));
    throw;
  }

  logger_.info(kComponent, "native_worker_client_request_started", operationData(operation));
  std::shared_ptr<NativeWorkerClientTransport> transport = getTransport();

  OneShot<Response> continuation;
  auto completion = std::make_shared<SingleResume<Response>>(operation, continuation, logger_);
  auto timeout = std::make_shared<RequestTimeoutBox>();
  Logger* logger = &logger_;

  // Holds the connection weakly: the connection keeps this handler until the message
  // ends, and a connection being torn down has nothing left to invalidate.
  const std::weak_ptr<NativeWorkerClient> weakSelf = weak_from_this();
  const std::weak_ptr<NativeWorkerClientTransport> weakTransport = transport;
  auto errorHandler = [weakSelf, weakTransport, completion, timeout, operation, logger,
                       gate = startGate_](const NativeWorkerTransportError& platformError) {
    if (dynamic_cast<const NativeWorkerStartRefusedError*>(&platformError) != nullptr) {
      // The quit has begun and this request would have needed a worker: the quit's
      // refusal, no fault. Without a worker the connection is of no use, and the
      // connection state says none runs.
      completion->resumeThrowing(runtimeError(NativeRuntimeError::shuttingDown), [&] {
        auto self = weakSelf.lock();
        auto refused = weakTransport.lock();
        if (self && refused) self->forgetTransport(refused);
        timeout->cancel();
        logger->info(kComponent, "native_worker_client_start_refused", operationData(operation));
      });
      return;
    }
    const std::string description = platformError.what();
    // Once the quit was asked for, the worker went with it before the quit's shutdown
    // reached it: the request is stopped by the quit, as one that needed a new worker is,
    // and nothing failed. Before that, a lost worker is a fault.
    const bool stoppedByQuit = gate && gate->isClosed();
    json data = operationData(operation);
    if (stoppedByQuit) data["stopped_by_quit"] = true;
    completion->resumeThrowing(stoppedByQuit ? runtimeError(NativeRuntimeError::shuttingDown)
                                             : workerUnavailable("Native worker proxy unavailable"),
                               [&] {
                                 auto self = weakSelf.lock();
                                 auto failed = weakTransport.lock();
                                 if (self && failed) self->invalidateTransport(failed, "proxy_error", stoppedByQuit);
                                 timeout->cancel();
                                 logger->log(stoppedByQuit ? Level::info : Level::warn, kComponent,
                                             "native_worker_client_proxy_error", std::string_view(description), data);
                               });
  };

  try {
    std::shared_ptr<NativeWorkerProxying> proxy = transport->remoteProxy(std::move(errorHandler));
    if (!proxy) {
      completion->resumeThrowing(workerUnavailable("Native worker proxy type mismatch"), [&] {
        invalidateTransport(transport, "proxy_missing");
        timeout->cancel();
        logger_.log(Level::error, kComponent, "native_worker_client_proxy_type_mismatch", operationData(operation));
      });
    } else if (!completion->isFinished()) {
      ((*proxy).*call)(std::move(requestBytes),
                       [completion, timeout, operation, logger](std::optional<std::string> responseData,
                                                                std::optional<std::string> errorCode) {
                         handleReply(responseData, errorCode, operation, *completion, *timeout, *logger);
                       });
      if (!completion->isFinished()) {
        timeout->set(scheduleRequestTimeout<Response>(operation, timeoutInterval, invalidateOnTimeout, transport,
                                                      completion));
      }
    }
  } catch (...) {
    // The guard and every callback that holds it point at `continuation`, which lives
    // in this frame: the request must end here, whatever threw (asking for a proxy,
    // the send itself, arming the time-out). Claimed with the error, it leaves a late
    // reply or error only a duplicate to log; claimed first by one of those, it has
    // its outcome already.
    if (!completion->isFinished()) completion->resumeThrowing(std::current_exception(), [&] { timeout->cancel(); });
  }

  // Not cut short by the stop token: the time-out bounds every wait, and a request
  // abandoned here would still finish later against a caller that has left.
  Response response = continuation.wait(std::stop_token{});
  return NativeWorkerClientSendResult<Response>{std::move(response), std::move(transport)};
}

template <typename Response>
std::shared_ptr<NativeWorkerClientTimeout> NativeWorkerClient::scheduleRequestTimeout(
    const std::string& operation, double timeoutInterval, bool invalidateOnTimeout,
    std::shared_ptr<NativeWorkerClientTransport> transport, std::shared_ptr<SingleResume<Response>> completion) {
  const std::weak_ptr<NativeWorkerClient> weakSelf = weak_from_this();
  Logger* logger = &logger_;
  return timeoutScheduler_->schedule(
      timeoutInterval, [weakSelf, transport = std::move(transport), completion = std::move(completion), operation,
                        invalidateOnTimeout, logger] {
        completion->resumeThrowing(runtimeError(NativeRuntimeError::requestTimedOut), [&] {
          if (invalidateOnTimeout) {
            if (auto self = weakSelf.lock()) self->invalidateTransport(transport, "request_timeout");
          }
          logger->log(Level::warn, kComponent, "native_worker_client_request_timed_out",
                      json{{"operation", operation},
                           {"timeout_phase", operation == "polish" ? "polish_request" : "request"},
                           {"request_outcome", "timeout"},
                           {"connection_invalidated", invalidateOnTimeout}});
        });
      });
}

NativeRuntimeHealth NativeWorkerClient::initialize(std::stop_token,
                                                   const std::optional<NativeModelRuntimeConfiguration>& configuration) {
  const NativeInitializeRequest request{makeUuidString(), configuration};
  return send<NativeInitializeResponse>("initialize", request, &NativeWorkerProxying::initialize).health;
}

NativeTranscriptionResponse NativeWorkerClient::transcribeFinal(std::stop_token,
                                                                const TranscriptionRequest& request) {
  return sendWithTransport<NativeTranscriptionResponse>("transcribe_final", wireRequest(request),
                                                       transcriptionTimeoutInterval(request, requestTimeout_), true,
                                                       &NativeWorkerProxying::transcribeFinal)
      .response;
}

NativeTranscriptionResponse NativeWorkerClient::tryTranscribeEager(std::stop_token,
                                                                   const TranscriptionRequest& request) {
  return sendWithTransport<NativeTranscriptionResponse>("try_transcribe_eager", wireRequest(request),
                                                       transcriptionTimeoutInterval(request, requestTimeout_), true,
                                                       &NativeWorkerProxying::tryTranscribeEager)
      .response;
}

NativePolishResponse NativeWorkerClient::polish(std::stop_token, const NativePolishRequest& request) {
  const double interval = polishTimeoutInterval(request.polishTimeoutMs, polishRequestTimeout_);
  return sendWithTransport<NativePolishResponse>("polish", request, interval, false, &NativeWorkerProxying::polish)
      .response;
}

NativeShutdownResponse NativeWorkerClient::shutdown(std::stop_token) {
  const NativeShutdownRequest request{makeUuidString()};
  auto result = sendWithTransport<NativeShutdownResponse>("shutdown", request, shutdownRequestTimeout_, true,
                                                          &NativeWorkerProxying::shutdown);
  invalidateTransport(result.transport, kShutdownReason);
  return std::move(result.response);
}

}  // namespace murmurel
