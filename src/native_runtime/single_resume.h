#pragma once

#include <exception>
#include <memory>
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
template <typename Response>
class SingleResume {
 public:
  SingleResume(std::string operation, std::shared_ptr<OneShot<Response>> continuation, Logger& logger)
      : operation_(std::move(operation)), continuation_(std::move(continuation)), logger_(logger) {}

  SingleResume(const SingleResume&) = delete;
  SingleResume& operator=(const SingleResume&) = delete;

  template <typename Action>
  void resumeReturning(Response response, Action&& onFirst) {
    if (!claim()) {
      logDuplicateReply();
      return;
    }
    onFirst();
    continuation_->resolve(std::move(response));
  }

  template <typename Action>
  void resumeThrowing(std::exception_ptr error, Action&& onFirst) {
    if (!claim()) {
      logDuplicateReply();
      return;
    }
    onFirst();
    continuation_->fail(std::move(error));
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
  const std::shared_ptr<OneShot<Response>> continuation_;
  Logger& logger_;
  mutable std::mutex lock_;
  bool didResume_ = false;
};

}  // namespace murmurel
