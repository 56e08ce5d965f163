#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/timer_queue.h"
#include "session/permission_checker.h"

namespace murmurel {

class Logger;
class MainExecutor;

enum class MicrophonePermissionState { unknown, notDetermined, denied, granted };

// This manager never produces notDetermined for Accessibility.
enum class AccessibilityPermissionState { unknown, notDetermined, denied, granted, grantedButEventTapFailed };

std::string_view toString(MicrophonePermissionState state);
std::string_view toString(AccessibilityPermissionState state);

// The one owner of the two permission states. Lives on the main thread: every call,
// and every observer callback, runs there. Polling ticks are posted to the main thread
// by a timer on the timer queue, so ticks never overlap each other or direct checks.
class PermissionManager {
 public:
  // The name of the notification a polling tick sends when a state changed.
  static constexpr std::string_view kPermissionStateChanged = "permissionStateChanged";
  static constexpr Clock::Duration kPollInterval = std::chrono::milliseconds(500);
  static constexpr std::int64_t kMissingFromListAfterTicks = 10;

  struct Diagnosis {
    // On Linux: started from a temporary mount (an AppImage's mount point or a path
    // under a temporary folder), whose path changes from run to run.
    bool isRunningFromDiskImage = false;
    bool likelyMissingFromAccessibilityList = false;
    bool eventTapFailed = false;
    bool operator==(const Diagnosis&) const = default;
  };

  struct Options {
    PermissionCheckerProtocol* checker = nullptr;  // required
    MainExecutor* main = nullptr;                   // required: the main thread
    TimerQueue* timers = nullptr;                   // required: carries the polling timer
    std::filesystem::path executablePath;           // empty: /proc/self/exe
    // $TMPDIR (AppPaths), counted with /tmp, /var/tmp and /dev/shm; empty: those alone.
    std::filesystem::path temporaryFolder = {};
  };

  // Logs to `logger`, which must outlive it.
  PermissionManager(Logger& logger, Options options);
  ~PermissionManager();
  PermissionManager(const PermissionManager&) = delete;
  PermissionManager& operator=(const PermissionManager&) = delete;

  MicrophonePermissionState microphoneState() const { return microphoneState_; }
  AccessibilityPermissionState accessibilityState() const { return accessibilityState_; }
  std::int64_t pollAttemptCount() const { return pollAttemptCount_; }
  bool isPolling() const { return pollTimer_ != nullptr; }
  bool allPermissionsGranted() const {
    return microphoneState_ == MicrophonePermissionState::granted &&
           accessibilityState_ == AccessibilityPermissionState::granted;
  }

  void checkMicrophonePermission();
  void checkAccessibilityPermission();
  // Linux shows no dialog: the answer is what the sound server says now. Reported
  // through the logger's permission line; sends no notification. A server that gave no
  // answer leaves the state as it was, as every check here does with a check that could
  // not be made.
  void requestMicrophonePermission();
  // Asks the desktop to turn accessibility on (the setup window's button); the polling
  // picks the result up.
  void requestAccessibility();

  void startPolling();
  void stopPolling();
  Diagnosis diagnose() const;

  using ObserverId = std::uint64_t;
  // Called for every assignment of a published field (the two states, the count).
  ObserverId observeChanges(std::function<void()> callback);
  // Called when a polling tick finds a changed state ("permissionStateChanged").
  ObserverId observeStateChangedNotification(std::function<void()> callback);
  void removeObserver(ObserverId id);

 private:
  struct PollTimer;
  void schedulePollTimer(Clock::Instant deadline);
  void pollTick();
  void publish();
  // A check that gave no answer leaves the state as it was; only the log hears of it.
  void logUndetermined(std::string_view prefix, std::string_view state, const std::string& reason);

  Options options_;
  Logger& logger_;
  MicrophonePermissionState microphoneState_ = MicrophonePermissionState::unknown;
  AccessibilityPermissionState accessibilityState_ = AccessibilityPermissionState::unknown;
  std::int64_t pollAttemptCount_ = 0;
  std::shared_ptr<PollTimer> pollTimer_;
  // Lets posted ticks know whether the manager is still there.
  std::shared_ptr<PermissionManager*> self_;
  ObserverId nextObserver_ = 1;
  std::map<ObserverId, std::function<void()>> changeObservers_;
  std::map<ObserverId, std::function<void()>> notificationObservers_;
};

// The start-up gate's processor check: true on 64-bit x86 or ARM. The name stays the
// gate's; on Linux it reads uname's machine field.
bool isAppleSilicon();
// The same decision for one machine name ("x86_64", "aarch64", ...); text that is not
// valid UTF-8 fails.
bool machinePassesProcessorGate(std::string_view machine);

// Whether an executable at `path` runs from a temporary mount: an AppImage mount
// ("/tmp/.mount_*") or a folder under one of `temporaryFolders`.
bool isTemporaryMountPath(const std::filesystem::path& path,
                          const std::vector<std::filesystem::path>& temporaryFolders);

}  // namespace murmurel
