/*
 * Checks DefaultPermissionChecker and PermissionManager against a real X display, a session bus
 * and a sound test server, and skips when any of them is missing. Each test gets a fresh sound
 * server from the fixture. PollingRig drives a manager with a manual clock, a timer queue and a
 * hand-run main executor, so each tick is exactly one poll interval and one posted result.
 * ForeignKeyGrab stands in for another X client holding the probe's key. SignalStorm interrupts
 * blocking calls with SIGUSR1.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/main_executor.h"
#include "base/timer_queue.h"
#include "diagnostics/test_support/test_log.h"
#include "platform/linux/default_permission_checker.h"
#include "platform/linux/test_support/fake_desktop_bus_services.h"
#include "platform/linux/test_support/private_session_bus.h"
#include "platform/linux/test_support/pulse_test_server.h"
#include "session/permission_manager.h"
#include "session/test_support/permission_printing.h"

namespace murmurel {
namespace {

using std::chrono::milliseconds;

// Keys no other test of the run holds: Pause with the Mod5 bit.
constexpr std::uint32_t kPauseKeysym = 0xff13;
constexpr std::uint16_t kMod5 = 0x80;

// Returns the first missing requirement, or nullopt; a variable set to the empty string counts as
// unset.
std::optional<std::string> desktopMissing() {
  for (const char* variable : {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') return std::string(variable) + " is unset: run under scripts/with-desktop";
  }
  if (auto reason = testing::PulseTestServer::unavailableReason()) return reason;
  return testing::PrivateSessionBus::unavailableReason();
}

class TestMainExecutor final : public MainExecutor {
 public:
  // May be called from any thread; the condition variable wakes runNext.
  void post(std::function<void()> work) override {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(work));
    changed_.notify_all();
  }
  void runNext() {
    std::function<void()> work;
    {
      std::unique_lock lock(mutex_);
      // On timeout, ASSERT_TRUE returns from runNext before the empty work could be called.
      ASSERT_TRUE(changed_.wait_for(lock, std::chrono::seconds(30), [this] { return !queue_.empty(); }));
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    // Runs outside the lock, so the work may post more work without deadlocking.
    work();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::function<void()>> queue_;
};

// Another X client holding a key with a passive grab on the root window.
class ForeignKeyGrab {
 public:
  // Searches the keyboard mapping for the keysym and grabs the first match on the root window. If
  // no keycode is found or the grab is refused, held() is false.
  ForeignKeyGrab(std::uint32_t keysym, std::uint16_t modifiers) : modifiers_(modifiers) {
    int screen = 0;
    connection_ = xcb_connect(nullptr, &screen);
    root_ = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    xcb_get_keyboard_mapping_reply_t* mapping = xcb_get_keyboard_mapping_reply(
        connection_,
        xcb_get_keyboard_mapping(connection_, setup->min_keycode,
                                 static_cast<std::uint8_t>(setup->max_keycode - setup->min_keycode + 1)),
        nullptr);
    const xcb_keysym_t* symbols = xcb_get_keyboard_mapping_keysyms(mapping);
    for (int i = 0; i < xcb_get_keyboard_mapping_keysyms_length(mapping); ++i) {
      if (symbols[i] == keysym) {
        // Keysyms are stored keysyms_per_keycode per keycode from min_keycode upward. With 4 per
        // keycode, index 37 maps to min_keycode + 9.
        keycode_ = static_cast<xcb_keycode_t>(setup->min_keycode + i / mapping->keysyms_per_keycode);
        break;
      }
    }
    std::free(mapping);
    // The checked request waits for the server's reply, so a grab already held by another client
    // shows up as an error here.
    xcb_generic_error_t* error = xcb_request_check(
        connection_, xcb_grab_key_checked(connection_, 1, root_, modifiers_, keycode_, XCB_GRAB_MODE_ASYNC,
                                          XCB_GRAB_MODE_ASYNC));
    held_ = keycode_ != 0 && error == nullptr;
    std::free(error);
  }
  // Disconnecting also drops any grab the connection still holds.
  ~ForeignKeyGrab() { xcb_disconnect(connection_); }
  bool held() const { return held_; }
  void release() {
    xcb_ungrab_key(connection_, keycode_, root_, modifiers_);
    // The reply to a round trip makes sure the queued ungrab has reached the server before release
    // returns.
    std::free(xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr));
  }

 private:
  xcb_connection_t* connection_ = nullptr;
  xcb_window_t root_ = 0;
  xcb_keycode_t keycode_ = 0;
  std::uint16_t modifiers_;
  bool held_ = false;
};

// Sends SIGUSR1 to one thread again and again through a handler installed without
// SA_RESTART, so that whatever call the thread blocks in returns EINTR: what a quit's
// signal did to the thread that checked the permissions.
class SignalStorm {
 public:
  // sa_flags of 0 leaves out SA_RESTART; the previous action is saved so the destructor can
  // restore it.
  explicit SignalStorm(pthread_t target) {
    struct sigaction action {};
    action.sa_handler = &SignalStorm::count;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    sigaction(SIGUSR1, &action, &previous_);
    sender_ = std::jthread([target](std::stop_token stop) {
      while (!stop.stop_requested()) {
        pthread_kill(target, SIGUSR1);
        // Paces the signals; no answer depends on it.
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      }
    });
  }
  // On the target thread: a signal still pending is taken here, before the process's
  // own handling (the end of the process) is back.
  ~SignalStorm() {
    // The sender stops first, so no new signal arrives while pending ones are drained.
    sender_.request_stop();
    sender_.join();
    sigset_t usr1;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    sigset_t before;
    // SIGUSR1 is blocked before the old action is restored, so a signal still in flight is
    // consumed by sigtimedwait and never reaches the previous disposition.
    pthread_sigmask(SIG_BLOCK, &usr1, &before);
    const timespec now{0, 0};
    // The zero timeout makes sigtimedwait return at once when nothing is pending.
    while (sigtimedwait(&usr1, nullptr, &now) == SIGUSR1) {
    }
    sigaction(SIGUSR1, &previous_, nullptr);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
  }
  SignalStorm(const SignalStorm&) = delete;
  SignalStorm& operator=(const SignalStorm&) = delete;

  static int received() { return received_.load(); }

 private:
  // Only an atomic increment, which is async-signal-safe.
  static void count(int) { received_.fetch_add(1, std::memory_order_relaxed); }

  // Shared by every storm; tests compare readings taken before and after.
  static inline std::atomic<int> received_{0};
  struct sigaction previous_ {};
  std::jthread sender_;
};

class PermissionTrackingSystemTest : public ::testing::Test {
 protected:
  // A skip in SetUp also skips the test body; the sound server is per test, so killing it or
  // unloading a module stays within that test.
  void SetUp() override {
    if (auto missing = desktopMissing()) GTEST_SKIP() << *missing;
    pulse = std::make_unique<testing::PulseTestServer>();
  }

  // The run's own display and session bus unless a test names another bus.
  DefaultPermissionChecker::Options options(std::string sessionBus = "") {
    DefaultPermissionChecker::Options result;
    result.displayName = variable("DISPLAY");
    result.pulseServer = pulse->address();
    // An empty argument falls back to the run's own session bus.
    result.sessionBusAddress = sessionBus.empty() ? variable("DBUS_SESSION_BUS_ADDRESS") : std::move(sessionBus);
    result.probeGrabs = {{kPauseKeysym, kMod5}};
    // The services here are private and answer; the product's one-second bound is for a
    // desktop that hangs, and a loaded machine (or a sanitizer) can exceed it here.
    result.timeout = std::chrono::seconds(20);
    return result;
  }

  static std::string variable(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
  }

  std::unique_ptr<testing::PulseTestServer> pulse;
};

struct PollingRig {
  explicit PollingRig(DefaultPermissionChecker::Options options) : checker(std::move(options)) {
    manager.observeStateChangedNotification([this] { ++notifications; });
  }
  // Waits for one sleeper on the manual clock before advancing it one poll interval, so the poll
  // fires. It then runs the result the poll posted to the main executor.
  void tick() {
    clock.waitForSleepers(1);
    clock.advance(PermissionManager::kPollInterval);
    main.runNext();
  }

  testing::TestLog log;
  DefaultPermissionChecker checker;
  ManualClock clock;
  TestMainExecutor main;
  TimerQueue timers{TaskPool::shared(), clock, "com.murmurel.test.permission-timer"};
  // The manager reaches the checker, the main executor and the timer queue only through this rig's
  // members, so the field order sets their construction.
  PermissionManager manager{log.logger(), {&checker, &main, &timers, "/usr/bin/murmurel"}};
  int notifications = 0;
};

TEST_F(PermissionTrackingSystemTest, PollingFollowsTheSoundServerWithOneNotificationPerChange) {
  // A session bus without accessibility keeps Accessibility denied, so polling runs on.
  testing::PrivateSessionBus bus;
  PollingRig rig(options(bus.address()));
  rig.manager.startPolling();

  // The first poll changes both states from their initial values, which gives one notification.
  rig.tick();
  EXPECT_EQ(rig.manager.microphoneState(), MicrophonePermissionState::granted);
  EXPECT_EQ(rig.manager.accessibilityState(), AccessibilityPermissionState::denied);
  EXPECT_EQ(rig.notifications, 1);
  rig.tick();
  rig.tick();
  EXPECT_EQ(rig.notifications, 1) << "nothing changed";

  pulse->kill();
  // With the server killed, the microphone becomes denied, which is notification 2.
  rig.tick();
  EXPECT_EQ(rig.manager.microphoneState(), MicrophonePermissionState::denied);
  EXPECT_EQ(rig.notifications, 2);
  rig.tick();
  EXPECT_EQ(rig.notifications, 2);
  const auto refused = rig.log.entries("Microphone permission: denied");
  ASSERT_FALSE(refused.empty());
  EXPECT_NE(refused.back()["reason"].get<std::string>().find("refused the connection"), std::string::npos)
      << refused.back().dump();

  pulse->start();
  rig.tick();
  EXPECT_EQ(rig.manager.microphoneState(), MicrophonePermissionState::granted);
  EXPECT_EQ(rig.notifications, 3);

  // Ten ticks with Accessibility still denied flag the diagnosis.
  EXPECT_EQ(rig.manager.pollAttemptCount(), 6);
  EXPECT_FALSE(rig.manager.diagnose().likelyMissingFromAccessibilityList);
  for (int i = 0; i < 3; ++i) rig.tick();
  EXPECT_FALSE(rig.manager.diagnose().likelyMissingFromAccessibilityList);
  rig.tick();
  EXPECT_TRUE(rig.manager.diagnose().likelyMissingFromAccessibilityList);
  EXPECT_EQ(rig.notifications, 3);
}

TEST_F(PermissionTrackingSystemTest, MicrophoneWithoutCaptureSourceIsDenied) {
  DefaultPermissionChecker checker(options());
  EXPECT_EQ(checker.microphoneAuthorizationStatus().status, MicrophoneAuthorizationStatus::authorized);
  // The server keeps running but now has no capture source.
  pulse->unloadModule(pulse->defaultSource().module);
  const MicrophoneAuthorization answer = checker.microphoneAuthorizationStatus();
  EXPECT_EQ(answer.status, MicrophoneAuthorizationStatus::denied);
  EXPECT_EQ(answer.reason, "the sound server has no capture source");
}

TEST_F(PermissionTrackingSystemTest, AccessibilityNeedsTheDisplayAndAnEnabledAccessibilityBus) {
  // The run's own desktop: every service is there and accessibility is on.
  {
    DefaultPermissionChecker checker(options());
    EXPECT_EQ(checker.accessibilityTrust(false), (AccessibilityTrust{true, ""}));
  }
  {
    testing::PrivateSessionBus bus;
    DefaultPermissionChecker checker(options(bus.address()));
    EXPECT_EQ(checker.accessibilityTrust(false), (AccessibilityTrust{false, "the accessibility bus is not running"}));

    bus.startAccessibilityBus();
    EXPECT_EQ(checker.accessibilityTrust(false), (AccessibilityTrust{true, ""}));

    bus.setAccessibilityEnabled(false);
    EXPECT_EQ(checker.accessibilityTrust(false), (AccessibilityTrust{false, "accessibility is turned off"}));
    // The prompt turns it on; its own answer is the state before.
    EXPECT_EQ(checker.accessibilityTrust(true), (AccessibilityTrust{false, "accessibility is turned off"}));
    EXPECT_EQ(checker.accessibilityTrust(false), (AccessibilityTrust{true, ""}));
  }
  {
    auto unreachable = options();
    unreachable.displayName = ":9999";
    DefaultPermissionChecker checker(unreachable);
    EXPECT_EQ(checker.accessibilityTrust(false),
              (AccessibilityTrust{false, "cannot connect to the X display :9999"}));
    EXPECT_FALSE(checker.canCreateEventTap());
  }
  {
    // The address points at a path that cannot exist, so the connection is refused outright rather
    // than left unanswered.
    auto noBus = options("unix:path=/nonexistent/murmurel-bus");
    DefaultPermissionChecker checker(noBus);
    const AccessibilityTrust trust = checker.accessibilityTrust(false);
    EXPECT_FALSE(trust.trusted);
    EXPECT_FALSE(trust.undetermined) << "nothing is there";
    EXPECT_EQ(trust.reason.rfind("cannot reach the session bus", 0), 0u) << trust.reason;
  }
}

// Each probe answers under a storm of signals on its thread exactly as without it, in
// every round, and within its bound.
TEST_F(PermissionTrackingSystemTest, SignalsThatInterruptTheChecksDoNotChangeTheirAnswers) {
  const DefaultPermissionChecker::Options checked = options();
  DefaultPermissionChecker checker(checked);
  struct Probe {
    const char* name;
    std::function<std::string()> answer;
    std::string expected;
    // The allowed duration is this count times Options::timeout.
    int timeouts;  // the probe's bound, in time-outs
  };
  const Probe probes[] = {
      {"accessibility", [&] { return ::testing::PrintToString(checker.accessibilityTrust(false)); }, "trusted ()", 2},
      {"microphone",
       [&] {
         const MicrophoneAuthorization answer = checker.microphoneAuthorizationStatus();
         return answer.status == MicrophoneAuthorizationStatus::authorized ? std::string("authorized") : answer.reason;
       },
       "authorized", 3},
      {"key listener",
       [&] {
         const std::string problem = checker.eventTapProblem();
         return problem.empty() ? std::string("can listen") : problem;
       },
       "can listen", 1},
  };
  constexpr int kRounds = 200;
  for (const Probe& probe : probes) {
    SCOPED_TRACE(probe.name);
    ASSERT_EQ(probe.answer(), probe.expected) << "without signals";
    const int signalsBefore = SignalStorm::received();
    int wrong = 0;
    std::string firstWrong;
    std::chrono::steady_clock::duration longest{};
    {
      // Destroyed at the end of this block on the checking thread itself, which its destructor
      // requires.
      SignalStorm storm(pthread_self());
      for (int round = 0; round < kRounds; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const std::string answer = probe.answer();
        longest = std::max(longest, std::chrono::steady_clock::now() - start);
        // The post-increment is zero only for the first wrong answer, so only that one is kept.
        if (answer != probe.expected && wrong++ == 0) firstWrong = answer;
      }
    }
    EXPECT_EQ(wrong, 0) << "wrong answers of " << kRounds << ", the first: " << firstWrong;
    EXPECT_LE(longest, probe.timeouts * checked.timeout);
    // Confirms the storm actually reached this thread, so a pass is not vacuous.
    EXPECT_GT(SignalStorm::received(), signalsBefore) << "no signal reached the checking thread";
  }
}

// The launcher owns its name on the bus but never reads: no answer, not a refusal.
TEST_F(PermissionTrackingSystemTest, ALauncherThatNeverRepliesLeavesTheCheckUndetermined) {
  testing::PrivateSessionBus bus;
  testing::FakeBusService mute(bus.address(), "org.a11y.Bus");
  DefaultPermissionChecker::Options quick = options(bus.address());
  // With a 1000 ms timeout, the bound below is 2700 ms.
  quick.timeout = milliseconds(1000);
  DefaultPermissionChecker checker(quick);
  const auto start = std::chrono::steady_clock::now();
  const AccessibilityTrust trust = checker.accessibilityTrust(false);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_FALSE(trust.trusted);
  EXPECT_TRUE(trust.undetermined) << trust.reason;
  EXPECT_EQ(trust.reason.rfind("cannot ask the accessibility bus: ", 0), 0u) << trust.reason;
  // The X server's wait and the buses' wait, with a margin for a loaded machine.
  EXPECT_LT(took, 2 * quick.timeout + milliseconds(700));
}

TEST_F(PermissionTrackingSystemTest, AKeyHeldByAnotherClientFailsTheTapProbe) {
  PollingRig rig(options());
  EXPECT_EQ(rig.checker.eventTapProblem(), "");
  // A second probe passing shows the first one released its grabs.
  EXPECT_EQ(rig.checker.eventTapProblem(), "") << "the probe gives its grabs back";

  ForeignKeyGrab foreign(kPauseKeysym, kMod5);
  ASSERT_TRUE(foreign.held());
  EXPECT_EQ(rig.checker.eventTapProblem(), "another program holds a key of the hotkey");

  rig.manager.startPolling();
  rig.tick();
  // The grab conflict keeps Accessibility short of granted, so polling continues.
  EXPECT_EQ(rig.manager.accessibilityState(), AccessibilityPermissionState::grantedButEventTapFailed);
  EXPECT_FALSE(rig.manager.allPermissionsGranted());
  EXPECT_TRUE(rig.manager.diagnose().eventTapFailed);
  EXPECT_TRUE(rig.manager.isPolling());

  foreign.release();
  rig.tick();
  EXPECT_EQ(rig.manager.accessibilityState(), AccessibilityPermissionState::granted);
  // One notification from the first tick, and one when the released key turns Accessibility
  // granted.
  EXPECT_EQ(rig.notifications, 2);
  EXPECT_FALSE(rig.manager.isPolling()) << "both granted";
}

}  // namespace
}  // namespace murmurel
