#pragma once

// One connection to the worker process as the client sees it. The Linux connection
// (a spawned worker on a socket pair) lives in src/platform/linux; tests hand in
// their own. The client compares connections by identity.

#include <functional>
#include <memory>
#include <stdexcept>

#include "native_runtime/protocol/native_worker_messages.h"

namespace murmurel {

// One message's way to the worker: the six operations of the worker protocol. A
// proxy is bound to the error handler it was asked for.
using NativeWorkerProxying = NativeWorkerProtocol;

// What a connection tells a message's error handler: the message will get no reply,
// because the worker went away, the connection was invalidated, or it could not be sent.
class NativeWorkerTransportError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a connection tells a message that needed a new worker process while starts are
// refused (the application's quit has begun): none was started for it. The connection
// itself stays usable, and refuses the next such message the same way.
class NativeWorkerStartRefusedError : public NativeWorkerTransportError {
 public:
  using NativeWorkerTransportError::NativeWorkerTransportError;
};

using NativeWorkerTransportErrorHandler = std::function<void(const NativeWorkerTransportError& error)>;

class NativeWorkerClientTransport {
 public:
  virtual ~NativeWorkerClientTransport() = default;

  // A proxy for sending messages whose failures go to `errorHandler` (on any thread);
  // nullptr when the connection cannot give one.
  virtual std::shared_ptr<NativeWorkerProxying> remoteProxy(NativeWorkerTransportErrorHandler errorHandler) = 0;
  // Starts the connection. Handlers are installed before.
  virtual void resume() = 0;
  // Ends the connection for good. Every message still waiting gets its error handler,
  // and the invalidation handler runs once.
  virtual void invalidate() = 0;
  // Run when the worker went away while the connection stays usable: the next message
  // starts a new worker.
  virtual void setInterruptionHandler(std::function<void()> handler) = 0;
  // Run once, when the connection can no longer be used.
  virtual void setInvalidationHandler(std::function<void()> handler) = 0;
};

// What one send yields: the decoded response and the connection that carried it.
template <typename Response>
struct NativeWorkerClientSendResult {
  Response response;
  std::shared_ptr<NativeWorkerClientTransport> transport;
};

}  // namespace murmurel
