#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "native_runtime/native_runtime_start_gate.h"
#include "native_runtime/native_worker_client_timeout.h"
#include "native_runtime/native_worker_client_transport.h"
#include "native_runtime/native_worker_servicing.h"

namespace murmurel {

class Logger;
template <typename Response>
class SingleResume;

// The application's side of the connection to the worker process. It keeps one cached
// connection, made on first use and dropped after an interruption or invalidation,
// after a time-out of any operation except polish, after a proxy failure, after a
// refused start and after a completed shutdown; the next request then makes a fresh
// one. A request whose worker the connection refused to start (the quit has begun)
// fails with shuttingDown. Once the quit was asked for (the start gate is closed), a
// worker that goes away went with the quit: its connection's end is logged at info as
// stopped by the quit, and the requests that fail with it fail with shuttingDown too.
// Before that, a lost worker is a fault, logged as a warning, and its requests fail
// with workerUnavailable. Each request ends exactly once, by the first of the worker's
// reply, the connection's error for the message and the request's time-out; any later
// outcome is logged as a duplicate and dropped. Several requests may be in flight on
// one connection.
//
// Every event is logged through the injected logger, which must outlive the client
// and every connection it made. The client must be owned by a shared_ptr (create()):
// connection handlers and time-outs hold it weakly.
class NativeWorkerClient final : public NativeWorkerServicing,
                                 public NativeWorkerConnectionStateProviding,
                                 public NativeWorkerExitCounting,
                                 public std::enable_shared_from_this<NativeWorkerClient> {
  struct Passkey {};

 public:
  // Called once for every new connection, from any thread.
  using TransportFactory = std::function<std::shared_ptr<NativeWorkerClientTransport>(const std::string& serviceName)>;

  struct Configuration {
    std::string serviceName = std::string(NativeWorkerProtocol::kServiceName);
    TransportFactory transportFactory;
    double requestTimeout = 30;         // initialize, and both transcriptions before their audio's duration, seconds
    double polishRequestTimeout = 20;   // upper bound of the polish time-out
    double shutdownRequestTimeout = 2;
    // Required (std::invalid_argument otherwise): TimerQueueTimeoutScheduler in the
    // application, a manual one in tests.
    std::shared_ptr<NativeWorkerClientTimeoutScheduling> timeoutScheduler;
    // The application's refusal of worker starts, closed once its quit was asked for
    // (shared with the coordinator and the connections' spawns). nullptr: no quit is
    // ever asked for.
    std::shared_ptr<const NativeRuntimeStartGate> startGate;
  };

  static std::shared_ptr<NativeWorkerClient> create(Logger& logger, Configuration configuration);
  NativeWorkerClient(Passkey, Logger& logger, Configuration configuration);

  NativeRuntimeHealth initialize(std::stop_token token,
                                 const std::optional<NativeModelRuntimeConfiguration>& configuration) override;
  NativeTranscriptionResponse transcribeFinal(std::stop_token token, const TranscriptionRequest& request) override;
  NativeTranscriptionResponse tryTranscribeEager(std::stop_token token,
                                                 const TranscriptionRequest& request) override;
  // Bounded by the request's own polishTimeoutMs (see polishTimeoutInterval); a polish
  // time-out leaves the connection open.
  NativePolishResponse polish(std::stop_token token, const NativePolishRequest& request) override;
  // After a successful reply the connection that carried it is invalidated.
  NativeShutdownResponse shutdown(std::stop_token token) override;

  std::string workerConnectionState() const override;
  // Ends of the cached connection that the client did not ask for: the worker went
  // away on its own, or broke the channel.
  std::uint64_t workerExitCount() const override;

  // polishTimeoutMs in seconds, raised to at least 0.001 and lowered to at most
  // `polishRequestTimeout`.
  static double polishTimeoutInterval(std::int64_t polishTimeoutMs, double polishRequestTimeout);
  // A recognition request's time-out: `requestTimeout` plus the duration of the audio
  // it carries, since the engine's time grows with the audio and a long dictation must
  // not fail for being long.
  static double transcriptionTimeoutInterval(const TranscriptionRequest& request, double requestTimeout);

 private:
  using ProxyCall = void (NativeWorkerProxying::*)(std::string, NativeWorkerProtocol::Reply);

  std::shared_ptr<NativeWorkerClientTransport> getTransport();
  // Drops `transport` from the cache, if it is there, without ending it: a send still
  // waiting on it goes on (a refused start refuses each message on its own).
  void forgetTransport(const std::shared_ptr<NativeWorkerClientTransport>& transport);
  // `stoppedByQuit`: the worker went with the quit, and the end is no fault.
  void invalidateTransport(const std::shared_ptr<NativeWorkerClientTransport>& transport, std::string_view reason,
                           bool stoppedByQuit = false);
  void clearCachedTransport(const std::shared_ptr<NativeWorkerClientTransport>& transport, std::string_view reason);

  template <typename Response, typename Request>
  Response send(const std::string& operation, const Request& request, ProxyCall call);

  template <typename Response, typename Request>
  NativeWorkerClientSendResult<Response> sendWithTransport(const std::string& operation, const Request& request,
                                                           double timeoutInterval, bool invalidateOnTimeout,
                                                           ProxyCall call);

  template <typename Response>
  std::shared_ptr<NativeWorkerClientTimeout> scheduleRequestTimeout(
      const std::string& operation, double timeoutInterval, bool invalidateOnTimeout,
      std::shared_ptr<NativeWorkerClientTransport> transport,
      std::shared_ptr<SingleResume<Response>> completion);

  Logger& logger_;
  const std::string serviceName_;
  const TransportFactory transportFactory_;
  const double requestTimeout_;
  const double polishRequestTimeout_;
  const double shutdownRequestTimeout_;
  const std::shared_ptr<NativeWorkerClientTimeoutScheduling> timeoutScheduler_;
  const std::shared_ptr<const NativeRuntimeStartGate> startGate_;

  mutable std::mutex lock_;  // guards transport_ and workerExitCount_
  std::shared_ptr<NativeWorkerClientTransport> transport_;
  std::uint64_t workerExitCount_ = 0;
};

}  // namespace murmurel
