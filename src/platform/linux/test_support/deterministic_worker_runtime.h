#pragma once

// The worker process with its deterministic engines, over the real worker
// client and the Linux connection, behind a coordinator initialised with the
// given model files: what the system tests that dictate through the real worker
// put in front of the service.

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "native_runtime/native_runtime_coordinator.h"
#include "native_runtime/native_worker_client.h"
#include "native_runtime/test_support/native_worker_client_test_support.h"
#include "platform/linux/native_worker_process_transport.h"

namespace murmurel::testing {

class DeterministicWorkerRuntime {
 public:
  DeterministicWorkerRuntime(Logger& logger, const NativeModelRuntimeConfiguration& configuration);
  // Lets go of the coordinator and the client, then waits until every
  // connection to a worker has closed.
  ~DeterministicWorkerRuntime();
  DeterministicWorkerRuntime(const DeterministicWorkerRuntime&) = delete;
  DeterministicWorkerRuntime& operator=(const DeterministicWorkerRuntime&) = delete;

  NativeRuntimeCoordinator& coordinator() { return *coordinator_; }
  // The client's timeouts, which come due only when the test fires them.
  ManualTimeoutScheduler& timeouts() { return *timeouts_; }

 private:
  class NoHeartbeat final : public NativeRuntimeCrashDiagnosticsRecording {
   public:
    void updateNativeRuntime(NativeRuntimeState, std::string_view, std::optional<NativeASRRequestKind>,
                             std::int64_t) override {}
  };

  std::shared_ptr<ManualTimeoutScheduler> timeouts_ = std::make_shared<ManualTimeoutScheduler>();
  NoHeartbeat heartbeat_;
  std::unique_ptr<NativeWorkerProcessTransportFactory> transports_;
  std::shared_ptr<NativeWorkerClient> client_;
  std::unique_ptr<NativeRuntimeCoordinator> coordinator_;
};

}  // namespace murmurel::testing
