/*
 * Builds the worker stack the tests dictate through: a process transport factory that starts the
 * deterministic worker, a worker client over that factory whose timeouts come due only when the
 * test fires them, and a coordinator over the client, initialised with the given configuration.
 * The destructor releases the coordinator and then the client before it waits on the factory for
 * every connection to close.
 */
#include "platform/linux/test_support/deterministic_worker_runtime.h"

#include <chrono>
#include <utility>

#include "base/task_pool.h"

namespace murmurel::testing {

using namespace std::chrono_literals;

DeterministicWorkerRuntime::DeterministicWorkerRuntime(Logger& logger,
                                                       const NativeModelRuntimeConfiguration& configuration) {
  transports_ = std::make_unique<NativeWorkerProcessTransportFactory>(
      logger, TaskPool::shared(), NativeWorkerProcessOptions{MURMUREL_DETERMINISTIC_WORKER, {}, 2000ms});
  NativeWorkerClient::Configuration client;
  client.transportFactory = transports_->transportFactory();
  client.timeoutScheduler = timeouts_;
  client_ = NativeWorkerClient::create(logger, std::move(client));
  coordinator_ =
      std::make_unique<NativeRuntimeCoordinator>(client_, heartbeat_, logger, TaskPool::shared());
  coordinator_->initialize({}, configuration);
}

DeterministicWorkerRuntime::~DeterministicWorkerRuntime() {
  // The coordinator holds the client, so it goes first; the wait comes after both are released,
  // once nothing here still holds a connection to a worker.
  coordinator_.reset();
  client_.reset();
  transports_->waitUntilAllClosed();
}

}  // namespace murmurel::testing
