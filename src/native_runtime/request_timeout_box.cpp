#include "native_runtime/request_timeout_box.h"

namespace murmurel {

void RequestTimeoutBox::set(std::shared_ptr<NativeWorkerClientTimeout> timeout) {
  {
    std::lock_guard guard(lock_);
    if (!shouldCancel_) {
      // One handle per request: a previous one is simply dropped.
      timeout_ = std::move(timeout);
      return;
    }
  }
  if (timeout) timeout->cancel();
}

void RequestTimeoutBox::cancel() {
  std::shared_ptr<NativeWorkerClientTimeout> taken;
  {
    std::lock_guard guard(lock_);
    shouldCancel_ = true;
    taken = std::move(timeout_);
    timeout_.reset();
  }
  if (taken) taken->cancel();
}

}  // namespace murmurel
