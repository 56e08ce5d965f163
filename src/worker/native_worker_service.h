#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/background_executor.h"
#include "native_runtime/protocol/native_worker_messages.h"
#include "worker/native_worker_support_logger.h"

namespace murmurel {

class WorkerRuntime;

// The worker's only door: every request of the application enters here as JSON with a
// reply, and leaves as JSON or an error code. Each request runs on a thread of its own,
// started before the method returns, so the channel's reading thread never waits for
// recognition, polish or shutdown. Replies go out in the order requests finish.
//
// The service decides nothing about speech or text: it decodes the request, calls the
// runtime, encodes the response, logs the outcome and replies exactly once. Any error
// that is not a NativeRuntimeException is answered "workerUnavailable"; nothing of an
// error but its code leaves the process.
//
// A request is never cancelled here: it runs to its end even when the application has
// stopped waiting. Each request runs as blocking work of the pool handed in. The
// destructor waits for the requests still running.
class NativeWorkerService final : public NativeWorkerProtocol {
 public:
  NativeWorkerService(std::shared_ptr<WorkerRuntime> runtime, std::shared_ptr<NativeWorkerSupportLogger> logger,
                      TaskPool& pool);
  ~NativeWorkerService() override;
  NativeWorkerService(const NativeWorkerService&) = delete;
  NativeWorkerService& operator=(const NativeWorkerService&) = delete;

  void initialize(std::string request, Reply reply) override;
  void health(std::string request, Reply reply) override;
  void transcribeFinal(std::string request, Reply reply) override;
  void tryTranscribeEager(std::string request, Reply reply) override;
  void polish(std::string request, Reply reply) override;
  void shutdown(std::string request, Reply reply) override;

  // Requests started and not yet replied to.
  std::size_t runningRequestCount() const;

 private:
  // What a request's body produced: the encoded response and what its success entry
  // carries beyond the operation and the response's size.
  struct Outcome {
    std::string response;
    NativeWorkerLogData successData;
  };

  // Runs the request on a thread of its own and returns at once.
  void startRequest(std::string request, Reply reply, std::string_view operation,
                    std::function<Outcome(const std::string& request)> body);
  // Logs the start, runs the body, logs the outcome and replies once.
  void respond(const Reply& reply, std::string_view operation, std::size_t payloadBytes,
               const std::function<Outcome()>& body);

  const std::shared_ptr<WorkerRuntime> runtime_;
  const std::shared_ptr<NativeWorkerSupportLogger> logger_;
  // One thread per request in flight; the destructor waits for them.
  BackgroundExecutor requests_;
};

}  // namespace murmurel
