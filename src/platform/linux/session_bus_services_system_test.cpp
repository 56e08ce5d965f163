/*
 * Runs the Linux notifier and the logind sleep monitor against fake servers on a private session
 * bus, skipping every test when no such bus can be started. The notifier tests check what the
 * server receives: the fields of a notification, and that a second one with the same identifier
 * carries the id the server gave the first. The last test drives a hands-free dictation through
 * AppState with these two real services and faked collaborators. It checks that a delay inhibitor
 * is held while dictating, that the warning reaches the server, and that a logind sleep signal
 * stops dictation and releases the inhibitor.
 */
#include "platform/linux/session_bus_services.h"

#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/file_system.h"
#include "base/task_pool.h"
#include "base/user_defaults.h"
#include "diagnostics/test_support/test_environment.h"
#include "diagnostics/test_support/test_log.h"
#include "platform/linux/test_support/fake_desktop_bus_services.h"
#include "platform/linux/test_support/private_session_bus.h"
#include "session/test_support/app_state_fakes.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;

// Waits (bounded) for something another thread does; never used to let time pass.
template <typename Condition>
bool eventually(Condition condition) {
  // A bound of 20 seconds is reached only when the awaited thread never acts; yield keeps the loop
  // busy without sleeping.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::yield();
  }
  return true;
}

class SessionBusServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (auto reason = testing::PrivateSessionBus::unavailableReason()) GTEST_SKIP() << *reason;
    bus_ = std::make_unique<testing::PrivateSessionBus>();
  }

  std::unique_ptr<testing::PrivateSessionBus> bus_;
  testing::TestLog log_;
};

TEST_F(SessionBusServicesTest, NotificationsReachTheServerAndReplaceTheirPredecessor) {
  testing::FakeNotificationServer server(bus_->address());
  FreedesktopUserNotifier notifier(log_.logger(), TaskPool::shared(), bus_->address());
  notifier.notify("handsFreeWarning", "Still Recording", "Dictation will stop in 1 minute");
  notifier.notify("handsFreeWarning", "Still Recording", "Dictation will stop in 1 minute");
  // notify() posts its work on the notifier's own queue, so the server's list is read only after
  // flush() has waited for that queue.
  notifier.flush();
  const auto shown = server.shown();
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].appName, "Murmurel");
  EXPECT_EQ(shown[0].summary, "Still Recording");
  EXPECT_EQ(shown[0].body, "Dictation will stop in 1 minute");
  // No earlier notification with this identifier was shown, so nothing is replaced.
  EXPECT_EQ(shown[0].replacesId, 0u);
  EXPECT_EQ(shown[1].replacesId, 101u);  // the id the server gave the first one
}

TEST_F(SessionBusServicesTest, NoNotificationServerIsLoggedNotFatal) {
  FreedesktopUserNotifier notifier(log_.logger(), TaskPool::shared(), bus_->address());
  notifier.notify("handsFreeWarning", "Still Recording", "Dictation will stop in 1 minute");
  notifier.flush();
  // A missing server is reported once through the logger instead of as an exception from notify()
  // or flush().
  EXPECT_EQ(log_.entries("Notification failed").size(), 1u);
}

// A hands-free dictation with the real notifier and sleep monitor on a private bus; the
// rest of the session is faked.
TEST_F(SessionBusServicesTest, HandsFreeWarnsThenStopsWhenLogindAnnouncesSleep) {
  testing::FakeNotificationServer notifications(bus_->address());
  testing::FakeLogind logind(bus_->address());
  FreedesktopUserNotifier notifier(log_.logger(), TaskPool::shared(), bus_->address());
  FdReactor reactor;
  LogindSleepMonitor sleep(log_.logger(), reactor, bus_->address());

  testing::TempDir folder;
  UserDefaults defaults(FileSystem::standard(), WallClock::instance(), folder.path() / "defaults.json");
  defaults.set("handsFreeAutoStopMinutes", 1);  // the warning is due at once
  ManualClock clock;
  ManualMainExecutor main;
  testing::ManualSessionScheduler scheduler(clock);
  testing::Journal journal;
  testing::FakeSessionAudio audio(journal);
  testing::FakeSessionBackend backend(journal);
  testing::FakeSessionDiagnostics diagnostics(journal);
  std::vector<ProcessingResult> applied;
  AppState::Collaborators c;
  c.scheduler = &scheduler;
  c.audio = &audio;
  c.backend = &backend;
  c.diagnostics = &diagnostics;
  c.notifier = &notifier;
  c.sleepMonitor = &sleep;
  c.applyResult = [&](const ProcessingResult& result, std::function<void()> done) {
    applied.push_back(result);
    done();
  };
  AppState app(testing::testEnvironment(log_.logger(), defaults, main), std::move(c));
  app.setServiceReady(true);
  // The two counts are summed, so the loop ends only when one pass of both the scheduler and the
  // main executor ran nothing.
  auto settle = [&] {
    while (scheduler.runBackground() + main.runPending() > 0) {
    }
  };

  app.toggleHandsFree();
  settle();
  ASSERT_TRUE(app.isHandsFreeActive());
  EXPECT_TRUE(sleep.holdsInhibitor());
  ASSERT_EQ(logind.inhibitors().size(), 1u);  // taken by a method call that has returned
  const auto inhibitor = logind.inhibitors().at(0);
  EXPECT_EQ(inhibitor.what, "sleep");
  EXPECT_EQ(inhibitor.mode, "delay");
  EXPECT_EQ(logind.heldInhibitors(), 1);

  scheduler.advance(0s);
  main.runPending();
  // The warning was posted on the notifier's queue; flush() makes it visible to the fake server.
  notifier.flush();
  ASSERT_EQ(notifications.shown().size(), 1u);
  EXPECT_EQ(notifications.shown()[0].summary, "Still Recording");
  EXPECT_EQ(notifications.shown()[0].body, "Dictation will stop in 1 minute");

  logind.prepareForSleep(true);
  // The sleep signal is handled on the reactor's thread and reaches the session through the main
  // executor. Settling before that work arrives would find nothing to run and return at once.
  ASSERT_TRUE(eventually([&] { return main.pendingCount() > 0; }));
  settle();
  EXPECT_EQ(app.state(), DictationState::idle());
  EXPECT_FALSE(app.isHandsFreeActive());
  EXPECT_EQ(applied.size(), 1u);
  EXPECT_EQ(log_.entries("System sleeping, stopping hands-free").size(), 1u);
  // The stop is done: the machine may go to sleep now.
  EXPECT_FALSE(sleep.holdsInhibitor());
  // The release reaches the fake logind over the bus after holdsInhibitor() already reports false,
  // so this is awaited.
  EXPECT_TRUE(eventually([&] { return logind.heldInhibitors() == 0; }));
}

}  // namespace
}  // namespace murmurel
