#pragma once

#include <memory>
#include <mutex>

#include "native_runtime/native_worker_client_timeout.h"

namespace murmurel {

// Holds the time-out handle of one request and cancels it at most once. The client
// arms the time-out only after the send call has returned, so the reply may already
// have cancelled the box by then: a handle set into a cancelled box is cancelled at
// once instead of being stored. Every party that finishes the request is given the
// box, never the raw handle.
class RequestTimeoutBox final : public NativeWorkerClientTimeout {
 public:
  void set(std::shared_ptr<NativeWorkerClientTimeout> timeout);
  void cancel() override;

 private:
  std::mutex lock_;
  std::shared_ptr<NativeWorkerClientTimeout> timeout_;
  bool shouldCancel_ = false;
};

}  // namespace murmurel
