/*
 * Keeps the microphone and Accessibility permission states, filled from a
 * PermissionCheckerProtocol, and tells two observer lists about them. Each check maps the probe's
 * answer to a state and publishes to the change observers. A probe that gave no answer only writes
 * a log line. Polling runs both checks on the main thread once per interval: a timer-queue
 * callback posts a tick, and the tick reschedules itself from its own deadline. The tick notifies
 * the notification observers when a state moved and stops polling once both states are granted.
 */
#include "session/permission_manager.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/main_executor.h"
#include "base/unicode.h"
#include "diagnostics/logger.h"

namespace murmurel {

std::string_view toString(MicrophonePermissionState state) {
  switch (state) {
    case MicrophonePermissionState::unknown:
      return "unknown";
    case MicrophonePermissionState::notDetermined:
      return "notDetermined";
    case MicrophonePermissionState::denied:
      return "denied";
    case MicrophonePermissionState::granted:
      return "granted";
  }
  return "unknown";
}

std::string_view toString(AccessibilityPermissionState state) {
  switch (state) {
    case AccessibilityPermissionState::unknown:
      return "unknown";
    case AccessibilityPermissionState::notDetermined:
      return "notDetermined";
    case AccessibilityPermissionState::denied:
      return "denied";
    case AccessibilityPermissionState::granted:
      return "granted";
    case AccessibilityPermissionState::grantedButEventTapFailed:
      return "grantedButEventTapFailed";
  }
  return "unknown";
}

// One running repeating timer. Stopping cancels the pending entry and marks the timer
// dead, so a tick already posted to the main thread by it does nothing.
struct PermissionManager::PollTimer {
  // The timer queue's entry for the next firing, replaced by each reschedule.
  TimerQueue::Handle pending;
  bool alive = true;
};

// self_ points back at this manager. Posted ticks hold only a weak copy, so once the manager is
// destroyed their lock fails and they return.
PermissionManager::PermissionManager(Logger& logger, Options options)
    : options_(std::move(options)), logger_(logger), self_(std::make_shared<PermissionManager*>(this)) {}

PermissionManager::~PermissionManager() {
  if (pollTimer_) {
    pollTimer_->alive = false;
    pollTimer_->pending.cancel();
  }
}

void PermissionManager::publish() {
  // Copied: an observer may add or remove observers.
  auto observers = changeObservers_;
  for (auto& [id, callback] : observers) callback();
}

void PermissionManager::checkMicrophonePermission() {
  const MicrophoneAuthorization answer = options_.checker->microphoneAuthorizationStatus();
  if (answer.status == MicrophoneAuthorizationStatus::other) {
    // No answer: what we knew stands (unknown before the first answer).
    logUndetermined("Microphone permission: ", toString(microphoneState_), answer.reason);
    return;
  }
  switch (answer.status) {
    case MicrophoneAuthorizationStatus::notDetermined:
      microphoneState_ = MicrophonePermissionState::notDetermined;
      break;
    case MicrophoneAuthorizationStatus::restricted:
    case MicrophoneAuthorizationStatus::denied:
      microphoneState_ = MicrophonePermissionState::denied;
      break;
    case MicrophoneAuthorizationStatus::authorized:
      microphoneState_ = MicrophonePermissionState::granted;
      break;
    case MicrophoneAuthorizationStatus::other:
      break;  // no answer, taken above
  }
  // Publishes after every answer, also when the state is unchanged, as observeChanges promises.
  publish();
  std::string message = "Microphone permission: ";
  message += toString(microphoneState_);
  if (answer.reason.empty()) {
    logger_.debug(Logger::Component::app, message);
  } else {
    logger_.debug(Logger::Component::app, message, {{"reason", answer.reason}});
  }
}

void PermissionManager::checkAccessibilityPermission() {
  const AccessibilityTrust trust = options_.checker->accessibilityTrust(false);
  if (trust.undetermined) {
    // A check that could not be made takes nothing away and grants nothing.
    logUndetermined("Accessibility permission: ", toString(accessibilityState_), trust.reason);
    return;
  }
  // The event-tap probe runs only for a trusted process. An untrusted process is denied whatever
  // the tap would say.
  if (!trust.trusted) {
    accessibilityState_ = AccessibilityPermissionState::denied;
  } else if (options_.checker->canCreateEventTap()) {
    accessibilityState_ = AccessibilityPermissionState::granted;
  } else {
    accessibilityState_ = AccessibilityPermissionState::grantedButEventTapFailed;
  }
  publish();
  std::string message = "Accessibility permission: ";
  message += toString(accessibilityState_);
  if (trust.reason.empty()) {
    logger_.debug(Logger::Component::app, message);
  } else {
    logger_.debug(Logger::Component::app, message, {{"reason", trust.reason}});
  }
}

void PermissionManager::logUndetermined(std::string_view prefix, std::string_view state, const std::string& reason) {
  std::string message(prefix);
  message += state;
  logger_.debug(Logger::Component::app, message, {{"reason", reason}, {"undetermined", true}});
}

void PermissionManager::requestMicrophonePermission() {
  const MicrophoneAuthorization answer = options_.checker->microphoneAuthorizationStatus();
  if (answer.status == MicrophoneAuthorizationStatus::other) {
    logUndetermined("Microphone permission: ", toString(microphoneState_), answer.reason);
    return;
  }
  // Unlike the check, any answer but authorized counts as refused here, notDetermined included.
  const bool granted = answer.status == MicrophoneAuthorizationStatus::authorized;
  microphoneState_ = granted ? MicrophonePermissionState::granted : MicrophonePermissionState::denied;
  publish();
  logger_.permissionCheck("Microphone", granted);
}

// The checker's answer is dropped. The state changes only when a later check or polling tick reads
// it.
void PermissionManager::requestAccessibility() { options_.checker->accessibilityTrust(true); }

void PermissionManager::startPolling() {
  // A second start keeps the running timer and its count.
  if (pollTimer_) return;
  pollAttemptCount_ = 0;
  // Published because the count was assigned. No check runs now; the first one comes one interval
  // later.
  publish();
  logger_.debug(Logger::Component::app, "Permission polling started");
  pollTimer_ = std::make_shared<PollTimer>();
  schedulePollTimer(options_.timers->clock().now() + kPollInterval);
}

void PermissionManager::schedulePollTimer(Clock::Instant deadline) {
  // Weak copies: a tick posted after stopPolling, or after the manager is destroyed, finds one of
  // them expired and does nothing.
  std::weak_ptr<PollTimer> timer = pollTimer_;
  std::weak_ptr<PermissionManager*> self = self_;
  MainExecutor* main = options_.main;
  TimerQueue* timers = options_.timers;
  // Runs on the timer queue's thread: it only posts the tick. The next firing is
  // scheduled on the main thread with the tick, from this firing's deadline, so the
  // period does not drift with the time a tick takes.
  pollTimer_->pending = timers->scheduleAt(deadline, [main, timer, self, deadline] {
    // Rescheduling comes before pollTick because the tick may call stopPolling, which resets
    // pollTimer_, and schedulePollTimer dereferences pollTimer_. Scheduling first lets stopPolling
    // cancel the new entry. Example: the firing for deadline t queues t + 500 ms, then runs the
    // tick.
    main->post([timer, self, deadline] {
      std::shared_ptr<PermissionManager*> manager = self.lock();
      std::shared_ptr<PollTimer> live = timer.lock();
      if (!manager || !live || !live->alive) return;
      (*manager)->schedulePollTimer(deadline + kPollInterval);
      (*manager)->pollTick();
    });
  });
}

void PermissionManager::pollTick() {
  // The count rises before the checks, so the tenth tick already counts ten when diagnose reads
  // it.
  ++pollAttemptCount_;
  publish();
  const MicrophonePermissionState microphoneBefore = microphoneState_;
  const AccessibilityPermissionState accessibilityBefore = accessibilityState_;
  checkMicrophonePermission();
  checkAccessibilityPermission();
  // One notification per tick, however many states moved. Unanswered checks leave both states as
  // they were, so they never send one.
  if (microphoneState_ != microphoneBefore || accessibilityState_ != accessibilityBefore) {
    auto observers = notificationObservers_;
    for (auto& [id, callback] : observers) callback();
  }
  // grantedButEventTapFailed is not granted, so polling continues while the key listener fails.
  if (allPermissionsGranted()) stopPolling();
}

void PermissionManager::stopPolling() {
  // The count is kept after stopping; only startPolling resets it. The log line is written even
  // when nothing was polling.
  if (pollTimer_) {
    pollTimer_->alive = false;
    pollTimer_->pending.cancel();
    pollTimer_.reset();
  }
  logger_.debug(Logger::Component::app, "Permission polling stopped");
}

PermissionManager::Diagnosis PermissionManager::diagnose() const {
  std::filesystem::path executable = options_.executablePath;
  if (executable.empty()) {
    std::error_code error;
    // If the link cannot be read, the path stays empty and isTemporaryMountPath answers false for
    // it.
    executable = std::filesystem::read_symlink("/proc/self/exe", error);
  }
  std::vector<std::filesystem::path> temporaryFolders{"/tmp", "/var/tmp", "/dev/shm"};
  if (!options_.temporaryFolder.empty()) temporaryFolders.push_back(options_.temporaryFolder);
  Diagnosis diagnosis;
  diagnosis.isRunningFromDiskImage = isTemporaryMountPath(executable, temporaryFolders);
  // Needs at least kMissingFromListAfterTicks ticks since the last start, with Accessibility
  // denied by the latest determined answer.
  diagnosis.likelyMissingFromAccessibilityList =
      pollAttemptCount_ >= kMissingFromListAfterTicks && accessibilityState_ == AccessibilityPermissionState::denied;
  diagnosis.eventTapFailed = accessibilityState_ == AccessibilityPermissionState::grantedButEventTapFailed;
  return diagnosis;
}

PermissionManager::ObserverId PermissionManager::observeChanges(std::function<void()> callback) {
  // Both lists draw ids from one counter. An id therefore names at most one observer, and
  // removeObserver can erase it from both maps.
  const ObserverId id = nextObserver_++;
  changeObservers_.emplace(id, std::move(callback));
  return id;
}

PermissionManager::ObserverId PermissionManager::observeStateChangedNotification(std::function<void()> callback) {
  const ObserverId id = nextObserver_++;
  notificationObservers_.emplace(id, std::move(callback));
  return id;
}

void PermissionManager::removeObserver(ObserverId id) {
  changeObservers_.erase(id);
  notificationObservers_.erase(id);
}

bool machinePassesProcessorGate(std::string_view machine) {
  // Exact comparison only: a trailing space, a different case or an empty name fails.
  if (!isValidUtf8(machine)) return false;
  // uname's names for 64-bit x86 and 64-bit ARM across kernels and ABIs.
  return machine == "x86_64" || machine == "amd64" || machine == "aarch64" || machine == "arm64" ||
         machine == "aarch64_be";
}

bool isAppleSilicon() {
  utsname name{};
  if (::uname(&name) != 0) return false;
  return machinePassesProcessorGate(name.machine);
}

bool isTemporaryMountPath(const std::filesystem::path& path,
                          const std::vector<std::filesystem::path>& temporaryFolders) {
  if (path.empty() || !path.is_absolute()) return false;
  const std::filesystem::path normal = path.lexically_normal();
  auto under = [&normal](const std::filesystem::path& folder) {
    const std::filesystem::path base = folder.lexically_normal();
    // The folder must be a whole-element prefix of the path, and the path must go on past it.
    // Example: /run/user/1000/tmp/ ends in an empty element. Against /run/user/1000/tmp/x the walk
    // stops on that element, which is accepted, and x remains, so the answer is true. /tmp against
    // /tmp leaves nothing, so false.
    auto [baseEnd, pathIt] = std::mismatch(base.begin(), base.end(), normal.begin(), normal.end());
    if (baseEnd != base.end()) {
      // A trailing separator leaves one empty element in `base`.
      if (!(std::next(baseEnd) == base.end() && baseEnd->empty())) return false;
    }
    return pathIt != normal.end();
  };
  for (const auto& folder : temporaryFolders) {
    if (!folder.empty() && folder.is_absolute() && under(folder)) return true;
  }
  // An AppImage runs from a FUSE mount it makes itself, "/tmp/.mount_<name><random>",
  // also when TMPDIR moved it elsewhere.
  for (const auto& element : normal) {
    // Matches any element that begins with .mount_, anywhere in the normalized path.
    if (element.native().rfind(".mount_", 0) == 0) return true;
  }
  return false;
}

}  // namespace murmurel
