#pragma once

#include <exception>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/one_shot.h"

namespace murmurel {

class Logger;

// Writes the one entry a losing finisher leaves behind.
void logNativeWorkerClientDuplicateReply(Logger& logger, std::string_view operation);

// The one-shot guard around a caller waiting for a worker request. The reply, the
// connection's error for the message and the time-out race each other; the first to
// claim the request runs its action (cancel the time-out, invalidate a connection,
// log) and then resumes the caller. Everyone later only logs a duplicate.
//
// The action runs before the caller wakes, so whatever it does is complete when the
// caller sees the outcome, and no lock is held while it runs or while the caller is
// resumed.
//
// The continuation belongs to the waiting caller, who may destroy it as soon as it is
// resumed: only the winner touches it, once, and losers never do. Keeping it with the
// caller also means the outcome (an exception above all) is released on the caller's
// thread rather than by whichever callback happens to drop the guard last.
template <typename Response>
class SingleResume {
 public:
  SingleResume(std::string operation, OneShot<Response>& continuation, Logger& logger)
      : operation_(std::move(operation)), continuation_(continuation), logger_(logger) {}

  SingleResume(const SingleResume&) = delete;
  SingleResume& operator=(const SingleResume&) = delete;

  template <typename Action>
  void resumeReturning(Response response, Action&& onFirst) {
    if (!claim()) {
      logDuplicateReply();
      return;
    }
    onFirst();
    continuation_.resolve(std::move(response));
  }

  template <typename Action>
  void resumeThrowing(std::exception_ptr error, Action&& onFirst) {
    if (!claim()) {
      logDuplicateReply();
      return;
    }
    onFirst();
    continuation_.fail(std::move(error));
  }

  bool isFinished() const {
    std::lock_guard guard(lock_);
    return didResume_;
  }

  void logDuplicateReply() const { logNativeWorkerClientDuplicateReply(logger_, operation_); }

  const std::string& operation() const { return operation_; }

 private:
  bool claim() {
    std::lock_guard guard(lock_);
    if (didResume_) return false;
    didResume_ = true;
    return true;
  }

  const std::string operation_;
  OneShot<Response>& continuation_;
  Logger& logger_;
  mutable std::mutex lock_;
  bool didResume_ = false;
};

}  // namespace murmurel
