/*
 * Records the quit's outcome under a mutex, and on the first markIfQuit after it marks the
 * heartbeat clean and logs that outcome once the lock is released.
 */
#include "application/clean_exit_mark.h"

#include <nlohmann/json.hpp>

#include "diagnostics/crash_diagnostics_service.h"
#include "diagnostics/logger.h"

namespace murmurel {

CleanExitMark::CleanExitMark(CrashDiagnosticsService& heartbeat, Logger& logger)
    : heartbeat_(heartbeat), logger_(logger) {}

void CleanExitMark::quitFinished(bool shutdownCompleted) {
  std::lock_guard lock(mutex_);
  // Only the first outcome is kept: true followed by false stays true.
  if (!shutdownCompleted_) shutdownCompleted_ = shutdownCompleted;
}

bool CleanExitMark::markIfQuit() {
  bool completed = false;
  {
    std::lock_guard lock(mutex_);
    // A second call, or a call before any quit, returns here without touching the heartbeat.
    if (!shutdownCompleted_ || marked_) return false;
    marked_ = true;
    completed = *shutdownCompleted_;
  }
  heartbeat_.markCleanExit();
  logger_.info(Logger::Component::app, "run_marked_clean_exit", nlohmann::json{{"shutdown_completed", completed}});
  return true;
}

}  // namespace murmurel
