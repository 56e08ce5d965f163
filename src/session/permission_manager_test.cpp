/*
 * Tests PermissionManager against a scripted checker, a manual clock and a main executor that runs
 * posted work only on demand, so each polling tick happens exactly when a test calls tick(). The
 * fixture counts permissionStateChanged notifications through an observer installed at
 * construction. Cases script the checker's answers, then check states, notification counts, poll
 * counts, pending timers and log entries. Free tests cover the microphone mapping on fresh
 * managers, the processor gate and temporary-mount paths.
 */
#include "session/permission_manager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/main_executor.h"
#include "base/task_pool.h"
#include "diagnostics/test_support/test_log.h"

namespace murmurel {
namespace {

using std::chrono::milliseconds;

class FakePermissionChecker final : public PermissionCheckerProtocol {
 public:
  // The defaults are a refusal and an untrusted process, so the first tick moves both states from
  // unknown to denied.
  MicrophoneAuthorization microphone{MicrophoneAuthorizationStatus::denied, "refused"};
  AccessibilityTrust trust{false, "bus absent"};
  bool tapWorks = true;
  // Counts only calls made with prompt, which only requestAccessibility makes.
  int promptCount = 0;

  MicrophoneAuthorization microphoneAuthorizationStatus() override { return microphone; }
  AccessibilityTrust accessibilityTrust(bool prompt) override {
    if (prompt) ++promptCount;
    return trust;
  }
  bool canCreateEventTap() override { return tapWorks; }

  // Grants both checks. Tests that want a failing key listener set tapWorks back to false
  // afterwards.
  void grantAll() {
    microphone = {MicrophoneAuthorizationStatus::authorized, ""};
    trust = {true, ""};
    tapWorks = true;
  }
};

// The main thread of these tests: work the timer thread posts waits here until the
// test runs it.
class TestMainExecutor final : public MainExecutor {
 public:
  // Called from the timer thread. The lock and the notify let runNext, on the test thread, wait
  // for it.
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    changed_.notify_all();
  }
  // Waits for one posted item and runs it.
  void runNext() {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      // A failed ASSERT returns from runNext before any work runs, after ten seconds with nothing
      // posted.
      ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(10), [this] { return !queue_.empty(); }))
          << "nothing was posted to the main thread";
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
  // Read under the lock, since the timer thread may post at the same time.
  std::size_t pending() {
    std::lock_guard lock(mutex_);
    return queue_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
};

class PermissionManagerTest : public ::testing::Test {
 protected:
  PermissionManagerTest() {
    // Only polling ticks reach this observer; direct checks and requests publish to change
    // observers alone.
    manager.observeStateChangedNotification([this] { ++notifications; });
  }

  // Lets the polling timer fire once and runs the tick it posts.
  void tick() {
    clock.waitForSleepers(1);
    // One interval reaches the next deadline exactly, because each firing is scheduled
    // kPollInterval after the previous deadline.
    clock.advance(PermissionManager::kPollInterval);
    // Runs the posted tick on this thread, as the main thread would.
    main.runNext();
  }

  std::size_t logCount(const std::string& message) { return log.entries(message).size(); }

  testing::TestLog log;
  FakePermissionChecker checker;
  ManualClock clock;
  TestMainExecutor main;
  TimerQueue timers{TaskPool::shared(), clock, "com.murmurel.test.permission-timer"};
  // Declared last, so it is destroyed first, while the logger, checker, executor and timer queue
  // it points to are still alive.
  PermissionManager manager{log.logger(), {&checker, &main, &timers, "/usr/bin/murmurel"}};
  int notifications = 0;
};

TEST_F(PermissionManagerTest, PollingNotifiesOncePerChangeAndNeverWhileNothingChanges) {
  manager.startPolling();
  EXPECT_EQ(main.pending(), 0u) << "startPolling itself checks nothing";
  EXPECT_EQ(manager.microphoneState(), MicrophonePermissionState::unknown);

  tick();  // unknown -> denied, both
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(manager.microphoneState(), MicrophonePermissionState::denied);
  EXPECT_EQ(manager.accessibilityState(), AccessibilityPermissionState::denied);

  for (int i = 0; i < 3; ++i) tick();
  EXPECT_EQ(notifications, 1) << "no change, no notification";

  checker.microphone = {MicrophoneAuthorizationStatus::authorized, ""};
  tick();
  EXPECT_EQ(notifications, 2);
  EXPECT_FALSE(manager.allPermissionsGranted());
  EXPECT_TRUE(manager.isPolling());

  checker.trust = {true, ""};
  tick();
  EXPECT_EQ(notifications, 3);
  EXPECT_TRUE(manager.allPermissionsGranted());
  EXPECT_FALSE(manager.isPolling()) << "both granted ends polling";
  // Six ticks: one, then three unchanged, one for the microphone and one for Accessibility. There
  // are three notifications, one per tick that changed something.
  EXPECT_EQ(manager.pollAttemptCount(), 6);
  // The tick that stopped polling cancelled the entry it had just scheduled.
  EXPECT_EQ(timers.pendingCount(), 0u);
  EXPECT_EQ(logCount("Permission polling stopped"), 1u);
}

TEST_F(PermissionManagerTest, AlreadyGrantedFirstTickNotifiesFromUnknownThenStops) {
  checker.grantAll();
  manager.startPolling();
  tick();
  // Both states move from unknown to granted in one tick, which sends one notification.
  EXPECT_EQ(notifications, 1);
  EXPECT_FALSE(manager.isPolling());
  EXPECT_EQ(manager.pollAttemptCount(), 1);
}

TEST_F(PermissionManagerTest, StartingTwiceKeepsOneTimerAndItsCount) {
  manager.startPolling();
  tick();
  tick();
  // Returns early because a timer already exists.
  manager.startPolling();
  EXPECT_EQ(manager.pollAttemptCount(), 2) << "the second start neither resets the count";
  EXPECT_EQ(logCount("Permission polling started"), 1u) << "nor logs";
  EXPECT_EQ(timers.pendingCount(), 1u);
  tick();
  EXPECT_EQ(manager.pollAttemptCount(), 3);
  // A second timer would have posted a second tick for the same interval.
  EXPECT_EQ(main.pending(), 0u) << "one timer, one tick per period";
}

TEST_F(PermissionManagerTest, TickPostedBeforeStopDoesNothing) {
  manager.startPolling();
  clock.waitForSleepers(1);
  clock.advance(PermissionManager::kPollInterval);
  while (main.pending() == 0) std::this_thread::yield();
  manager.stopPolling();
  // The posted tick finds the timer dead and returns before counting or checking.
  main.runNext();
  EXPECT_EQ(manager.pollAttemptCount(), 0);
  EXPECT_EQ(manager.microphoneState(), MicrophonePermissionState::unknown);
  EXPECT_EQ(timers.pendingCount(), 0u);
}

TEST_F(PermissionManagerTest, RefusedTapIsNotGrantedKeepsPollingAndIsDiagnosed) {
  checker.grantAll();
  checker.tapWorks = false;
  manager.startPolling();
  tick();
  EXPECT_EQ(manager.accessibilityState(), AccessibilityPermissionState::grantedButEventTapFailed);
  EXPECT_FALSE(manager.allPermissionsGranted());
  EXPECT_TRUE(manager.isPolling());
  EXPECT_TRUE(manager.diagnose().eventTapFailed);
  // Only one tick ran and the state is not denied, so the list flag stays off.
  EXPECT_FALSE(manager.diagnose().likelyMissingFromAccessibilityList);
}

TEST_F(PermissionManagerTest, TenDeniedTicksFlagTheAccessibilityListUntilPollingRestarts) {
  manager.startPolling();
  // Nine ticks give a count of nine, one short of kMissingFromListAfterTicks.
  for (int i = 0; i < 9; ++i) tick();
  EXPECT_FALSE(manager.diagnose().likelyMissingFromAccessibilityList);
  tick();
  EXPECT_TRUE(manager.diagnose().likelyMissingFromAccessibilityList);
  manager.stopPolling();
  EXPECT_TRUE(manager.diagnose().likelyMissingFromAccessibilityList) << "the count outlives the period";
  manager.startPolling();
  // startPolling resets the count to zero, so the flag clears before any tick.
  EXPECT_FALSE(manager.diagnose().likelyMissingFromAccessibilityList);
}

TEST_F(PermissionManagerTest, DirectChecksAndTheRequestNotifyNothing) {
  checker.grantAll();
  // Direct checks publish but send no notification, since notifications come only from pollTick.
  manager.checkMicrophonePermission();
  manager.checkAccessibilityPermission();
  EXPECT_TRUE(manager.allPermissionsGranted());
  checker.microphone = {MicrophoneAuthorizationStatus::denied, "Connection refused"};
  // The request maps denied to denied and writes the logger's permission-check line with granted
  // false.
  manager.requestMicrophonePermission();
  EXPECT_EQ(manager.microphoneState(), MicrophonePermissionState::denied);
  EXPECT_EQ(notifications, 0);

  auto line = log.entries("Permission: Microphone");
  ASSERT_EQ(line.size(), 1u);
  EXPECT_EQ(line[0]["granted"], false);
  // Only the check writes this line; the request writes the permission-check line instead.
  auto checked = log.entries("Microphone permission: granted");
  EXPECT_EQ(checked.size(), 1u);
  EXPECT_EQ(log.entries("Accessibility permission: granted").size(), 1u);
}

// A check that could not be made (a service that did not answer in time) neither takes
// the permission away nor grants it.
TEST_F(PermissionManagerTest, AnAccessibilityCheckThatCouldNotBeMadeKeepsTheState) {
  struct Case {
    const char* name;
    std::optional<AccessibilityTrust> before;  // nullopt: never answered
    bool tapWorks;
    AccessibilityPermissionState state;
  };
  const Case cases[] = {
      {"never answered", std::nullopt, true, AccessibilityPermissionState::unknown},
      {"not trusted", AccessibilityTrust{false, "accessibility is turned off"}, true,
       AccessibilityPermissionState::denied},
      {"granted", AccessibilityTrust{true, ""}, true, AccessibilityPermissionState::granted},
      {"key listener failed", AccessibilityTrust{true, ""}, false,
       AccessibilityPermissionState::grantedButEventTapFailed},
  };
  // All cases share one manager, so each starts from the state the previous case left. That is why
  // "never answered" must come first, while the state is still unknown.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checker.tapWorks = c.tapWorks;
    if (c.before) {
      checker.trust = *c.before;
      manager.checkAccessibilityPermission();
    }
    ASSERT_EQ(manager.accessibilityState(), c.state);
    // The third field marks the answer undetermined, so trusted being false must not count as a
    // refusal.
    checker.trust = {false, "the X server did not answer", true};
    checker.tapWorks = !c.tapWorks;  // what the key listener says now changes nothing either
    manager.checkAccessibilityPermission();
    EXPECT_EQ(manager.accessibilityState(), c.state);
    const auto lines = log.entries("Accessibility permission: " + std::string(toString(c.state)));
    ASSERT_FALSE(lines.empty());
    // The undetermined line names the kept state, which is why the lookup uses c.state.
    EXPECT_EQ(lines.back()["undetermined"], true);
    EXPECT_EQ(lines.back()["reason"], "the X server did not answer");
  }
}

TEST_F(PermissionManagerTest, PollingDoesNotNotifyForACheckThatCouldNotBeMade) {
  checker.grantAll();
  checker.tapWorks = false;
  manager.startPolling();
  // Trust with a failing key listener gives grantedButEventTapFailed and the one notification.
  tick();
  EXPECT_EQ(notifications, 1);
  checker.trust = {false, "cannot ask the accessibility bus: no answer in time", true};
  // Two ticks with no answer change nothing, so there is no notification and polling goes on.
  tick();
  tick();
  EXPECT_EQ(notifications, 1);
  EXPECT_EQ(manager.accessibilityState(), AccessibilityPermissionState::grantedButEventTapFailed);
  EXPECT_TRUE(manager.diagnose().eventTapFailed);
  EXPECT_TRUE(manager.isPolling());
}

TEST_F(PermissionManagerTest, ASoundServerThatDidNotAnswerLeavesTheMicrophoneAsItWas) {
  const MicrophoneAuthorization silent{MicrophoneAuthorizationStatus::other, "the sound server did not answer in time"};
  struct Case {
    const char* name;
    MicrophoneAuthorization before;
    MicrophonePermissionState state;
  };
  const Case cases[] = {
      {"granted", {MicrophoneAuthorizationStatus::authorized, ""}, MicrophonePermissionState::granted},
      {"denied", {MicrophoneAuthorizationStatus::denied, "refused"}, MicrophonePermissionState::denied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    checker.microphone = c.before;
    // A real answer first sets the state this case expects to keep.
    manager.checkMicrophonePermission();
    ASSERT_EQ(manager.microphoneState(), c.state);
    // Remembered so the test can show that a request with no answer writes no permission-check
    // line.
    const std::size_t permissionLines = log.entries("Permission: Microphone").size();
    checker.microphone = silent;
    manager.checkMicrophonePermission();
    EXPECT_EQ(manager.microphoneState(), c.state);
    // A request with no answer also keeps the state and writes only the undetermined line.
    manager.requestMicrophonePermission();
    EXPECT_EQ(manager.microphoneState(), c.state);
    EXPECT_EQ(log.entries("Permission: Microphone").size(), permissionLines) << "no answer to report";
    const auto lines = log.entries("Microphone permission: " + std::string(toString(c.state)));
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back()["undetermined"], true);
    EXPECT_EQ(lines.back()["reason"], "the sound server did not answer in time");
  }
  // No polling ran, so no case sent a notification.
  EXPECT_EQ(notifications, 0);
}

TEST_F(PermissionManagerTest, StopWithoutTimerStillLogs) {
  manager.stopPolling();
  EXPECT_EQ(logCount("Permission polling stopped"), 1u);
}

TEST_F(PermissionManagerTest, RequestingAccessibilityPromptsThroughTheChecker) {
  manager.requestAccessibility();
  EXPECT_EQ(checker.promptCount, 1);
  // Checks pass prompt false, so the count stays at one.
  manager.checkAccessibilityPermission();
  EXPECT_EQ(checker.promptCount, 1) << "checks never prompt";
}

TEST_F(PermissionManagerTest, ObserversSeeEveryAssignment) {
  int changes = 0;
  const auto id = manager.observeChanges([&] { ++changes; });
  manager.checkMicrophonePermission();
  // The second check gets the same denied answer and still publishes.
  manager.checkMicrophonePermission();
  EXPECT_EQ(changes, 2) << "also when the value stays";
  manager.removeObserver(id);
  manager.checkMicrophonePermission();
  EXPECT_EQ(changes, 2);
}

TEST(PermissionMicrophoneMappingTest, PlatformStatusesMapToStates) {
  struct Case {
    MicrophoneAuthorizationStatus status;
    MicrophonePermissionState expected;
  };
  const Case cases[] = {
      {MicrophoneAuthorizationStatus::notDetermined, MicrophonePermissionState::notDetermined},
      {MicrophoneAuthorizationStatus::restricted, MicrophonePermissionState::denied},
      {MicrophoneAuthorizationStatus::denied, MicrophonePermissionState::denied},
      {MicrophoneAuthorizationStatus::authorized, MicrophonePermissionState::granted},
      {MicrophoneAuthorizationStatus::other, MicrophonePermissionState::unknown},
  };
  for (const Case& c : cases) {
    testing::TestLog log;
    FakePermissionChecker checker;
    // A reason only for answers other than authorized, as the reason field of
    // MicrophoneAuthorization describes.
    checker.microphone = {c.status, c.status == MicrophoneAuthorizationStatus::authorized ? "" : "why"};
    ManualClock clock;
    TestMainExecutor main;
    TimerQueue timers{TaskPool::shared(), clock, "com.murmurel.test.permission-timer"};
    // A fresh manager per case, so each mapping starts from unknown. For other, the state stays
    // unknown and the line found is the undetermined one.
    PermissionManager manager{log.logger(), {&checker, &main, &timers, "/usr/bin/murmurel"}};
    manager.checkMicrophonePermission();
    EXPECT_EQ(manager.microphoneState(), c.expected);
    const std::string message = "Microphone permission: " + std::string(toString(c.expected));
    auto entries = log.entries(message);
    ASSERT_EQ(entries.size(), 1u) << message;
    EXPECT_EQ(entries[0]["lvl"], "debug");
    EXPECT_EQ(entries[0]["cmp"], "app");
  }
}

TEST(ProcessorGateTest, SixtyFourBitX86AndArmPass) {
  struct Case {
    std::string machine;
    bool passes;
  };
  const Case cases[] = {
      {"x86_64", true},  {"aarch64", true}, {"arm64", true},    {"amd64", true},    {"aarch64_be", true},
      {"i686", false},   {"i386", false},   {"armv7l", false},  {"riscv64", false}, {"ppc64le", false},
      {"", false},       {"x86_64 ", false}, {"\xff\xfe", false},
  };
  for (const Case& c : cases) EXPECT_EQ(machinePassesProcessorGate(c.machine), c.passes) << c.machine;
}

TEST(ProcessorGateTest, ThisMachinesAnswerFollowsItsName) {
#if defined(__x86_64__) || defined(__aarch64__)
  EXPECT_TRUE(isAppleSilicon());
#else
  EXPECT_FALSE(isAppleSilicon());
#endif
}

TEST(TemporaryMountTest, AppImageMountsAndTemporaryFoldersAreFlagged) {
  // The last folder ends in a separator, to exercise the empty trailing element in the walk.
  const std::vector<std::filesystem::path> temporary{"/tmp", "/var/tmp", "/run/user/1000/tmp/"};
  struct Case {
    std::string path;
    bool flagged;
  };
  // The .cache path is flagged only by its .mount_ element. /tmp itself is not under /tmp, /tmpfoo
  // shares no whole element with /tmp, and /tmp/../usr normalizes to /usr/bin.
  const Case cases[] = {
      {"/tmp/.mount_MurmurXa1b2c/usr/bin/murmurel", true},
      {"/home/u/.cache/.mount_Murmur/usr/bin/murmurel", true},
      {"/tmp/build/murmurel", true},
      {"/var/tmp/murmurel", true},
      {"/run/user/1000/tmp/x/murmurel", true},
      {"/usr/bin/murmurel", false},
      {"/home/u/Applications/murmurel", false},
      {"/tmpfoo/murmurel", false},
      {"/tmp", false},
      {"/tmp/../usr/bin/murmurel", false},
      {"relative/tmp/murmurel", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isTemporaryMountPath(c.path, temporary), c.flagged) << c.path;
}

TEST(TemporaryMountTest, DiagnosisReadsTheExecutablePath) {
  testing::TestLog log;
  FakePermissionChecker checker;
  ManualClock clock;
  TestMainExecutor main;
  TimerQueue timers{TaskPool::shared(), clock, "com.murmurel.test.permission-timer"};
  // Only the executable path differs between the two managers, so it alone decides the flag.
  PermissionManager fromMount{log.logger(), {&checker, &main, &timers, "/tmp/.mount_Murmur1/murmurel"}};
  PermissionManager installed{log.logger(), {&checker, &main, &timers, "/usr/bin/murmurel"}};
  EXPECT_TRUE(fromMount.diagnose().isRunningFromDiskImage);
  EXPECT_FALSE(installed.diagnose().isRunningFromDiskImage);
}

}  // namespace
}  // namespace murmurel
