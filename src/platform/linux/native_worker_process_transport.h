#pragma once

// The Linux connection to the worker: the worker executable is spawned with one end of
// a socket pair as its only inherited descriptor (kWorkerChannelDescriptor), and
// requests and replies travel as frames (worker_channel_frame.h) with many requests in
// flight at once.
//
// A worker is spawned only while the options' mayStartWorker allows it (the
// application's quit refuses it from the moment a quit is asked for).
//
// It keeps the two notions of the connection it stands in for. When the worker dies
// (its process exits, noticed through its process descriptor even while a process it
// started still holds its end of the channel) the connection is interrupted: every message still
// waiting gets its error handler, the interruption handler runs, and the next message
// starts a new worker. Invalidation ends the connection for good: waiting messages get
// their error handlers, the invalidation handler runs once, and later messages fail
// at once. A worker that sends something that is not a reply frame, or a frame above
// the limit, invalidates the connection.
//
// A worker is never left behind: when its session ends the worker is sent SIGTERM,
// then SIGKILL after a grace period, and reaped. This happens on the session's own
// reading thread, so invalidate() never waits for the worker. Destroying the transport
// invalidates it.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/environment_variables.h"
#include "native_runtime/native_worker_client.h"
#include "native_runtime/native_worker_client_transport.h"

namespace murmurel {

class Logger;
class TaskPool;

struct NativeWorkerProcessOptions {
  std::filesystem::path executable;
  std::vector<std::string> arguments;  // after argv[0]
  // How long a worker has to exit after SIGTERM before it is killed.
  std::chrono::milliseconds terminationGracePeriod{2000};
  // Starts the threads each worker needs (its writer, then its reader). Empty: a plain
  // std::thread. Tests make it fail to see that a worker whose threads cannot start is
  // killed and reaped, and its message failed.
  std::function<std::thread(std::function<void()>)> startThread = nullptr;
  // The variables the worker runs with (the application hands in its environment's, so
  // that the worker's folders are the application's); nullopt: this process's own.
  std::optional<EnvironmentVariables> environment = std::nullopt;
  // Asked right before every spawn of a worker (the first one, and each after the last
  // one went away); false: none is spawned, and the message that needed it fails with
  // NativeWorkerStartRefusedError. Called on the sending thread with no lock held; must
  // not block. Empty: always.
  std::function<bool()> mayStartWorker = nullptr;
};

class NativeWorkerProcessTransport final : public NativeWorkerClientTransport {
 public:
  // `logger` must outlive every worker this transport starts (see waitUntilClosed);
  // each worker's reader is blocking work of `pool`, which must outlive them too.
  NativeWorkerProcessTransport(Logger& logger, TaskPool& pool, NativeWorkerProcessOptions options);
  ~NativeWorkerProcessTransport() override;
  NativeWorkerProcessTransport(const NativeWorkerProcessTransport&) = delete;
  NativeWorkerProcessTransport& operator=(const NativeWorkerProcessTransport&) = delete;

  // Always gives a proxy. Messages sent before resume() or after invalidate() fail at
  // once through the error handler; the first message after resume() (or after an
  // interruption) starts the worker.
  std::shared_ptr<NativeWorkerProxying> remoteProxy(NativeWorkerTransportErrorHandler errorHandler) override;
  void resume() override;
  void invalidate() override;
  void setInterruptionHandler(std::function<void()> handler) override;
  void setInvalidationHandler(std::function<void()> handler) override;

  // The running worker's process id, if one is running.
  std::optional<pid_t> workerProcessId() const;
  // Messages sent and not yet answered or failed.
  std::size_t pendingMessageCount() const;
  // Blocks until every worker this transport started has been reaped and its session's
  // handlers have run. Returns at once when none is running.
  void waitUntilClosed() const;
  // The same wait, still usable once the transport itself is gone: a caller that drops
  // its connection (at exit, say) can still see its worker reaped before it goes on.
  std::function<void()> closedWaiter() const;

  class Core;

 private:
  std::shared_ptr<Core> core_;
};

// The production connections of one client: a new transport for the worker executable
// per connection (the service name has no meaning on Linux; the executable is the
// service). It remembers every transport it made, so that the application can wait at
// exit until each worker is gone, and only then tear down the logger they report to.
class NativeWorkerProcessTransportFactory {
 public:
  NativeWorkerProcessTransportFactory(Logger& logger, TaskPool& pool, NativeWorkerProcessOptions options);

  // For NativeWorkerClient::Configuration; it keeps what it needs alive by itself.
  NativeWorkerClient::TransportFactory transportFactory() const;

  // Blocks until every worker started through this factory has been reaped. A worker
  // whose connection is still open keeps it waiting: call it once the client's
  // connection is gone (after its shutdown, or after invalidating it).
  void waitUntilAllClosed() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace murmurel
