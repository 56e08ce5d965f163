/*
 * Checks the injector rule by rule. An empty injector never throws, and queued failures are
 * consumed one per check from any thread. A blocking fault parks each check of its point until
 * released and stays armed afterwards. A point both blocked and queued parks and then throws, and
 * clearing the fault stops later parks without freeing a thread already parked. The blocking tests
 * run a writer thread and bound each waitUntilReached by ten seconds, so a thread that never
 * arrives fails the test instead of hanging it.
 */
#include "local_model/storage/local_model_storage_fault_injector.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "local_model/storage/local_model_managed_storage_error.h"

namespace murmurel {
namespace {

using Point = LocalModelStorageFaultPoint;
using namespace std::chrono_literals;

// A wait bound for a thread that must arrive; it never decides an outcome.
constexpr auto kArrival = 10s;

// Reports whether one check threw. A thrown storage error must also equal injectedFailure(point);
// otherwise a non-fatal failure is recorded.
bool checkFails(LocalModelStorageFaultInjector& injector, Point point) {
  try {
    injector.check(point);
    return false;
  } catch (const LocalModelManagedStorageError& error) {
    EXPECT_EQ(error, LocalModelManagedStorageError::injectedFailure(point));
    return true;
  }
}

TEST(LocalModelStorageFaultInjector, AnEmptyInjectorNeverFails) {
  LocalModelStorageFaultInjector injector;
  // Casts each index from 0 through 25 to a point. The enumerators are numbered densely from 0, so
  // this visits every one of them.
  for (std::size_t i = 0; i < kLocalModelStorageFaultPointCount; ++i) {
    EXPECT_FALSE(checkFails(injector, static_cast<Point>(i)));
  }
  EXPECT_FALSE(injector.atomicSwapSupportOverride());
  EXPECT_FALSE(injector.exclusiveRenameSupportOverride());
  EXPECT_EQ(toString(Point::authorizedEnvelopeSync), "authorizedEnvelopeSync");
  // Pins the last enumerator to 25, one below the count of 26.
  EXPECT_EQ(static_cast<int>(Point::authorizedEnvelopeSync), 25);
}

TEST(LocalModelStorageFaultInjector, QueuedFailuresAreConsumedOneCheckAtATimeInOrder) {
  LocalModelStorageFaultInjector injector;
  injector.queueFailure(Point::stagedWrite);
  injector.queueFailure(Point::layoutReadyPublish);
  injector.queueFailure(Point::stagedWrite);

  EXPECT_FALSE(checkFails(injector, Point::stagedFileSync)) << "a point never queued never fails";
  EXPECT_TRUE(checkFails(injector, Point::stagedWrite));
  EXPECT_TRUE(checkFails(injector, Point::stagedWrite)) << "queued twice fails twice";
  // Both stagedWrite entries are used up, so this third check passes even though
  // layoutReadyPublish is still queued.
  EXPECT_FALSE(checkFails(injector, Point::stagedWrite));
  EXPECT_TRUE(checkFails(injector, Point::layoutReadyPublish));
  EXPECT_FALSE(checkFails(injector, Point::layoutReadyPublish));
}

TEST(LocalModelStorageFaultInjector, QueuedFailuresAreSharedAcrossThreads) {
  LocalModelStorageFaultInjector injector;
  // 5 queued failures against 4 threads × 50 checks = 200 checks: exactly 5 throw, whichever
  // threads draw them, because each check consumes one entry under the lock.
  for (int i = 0; i < 5; ++i) injector.queueFailure(Point::commitPreparation);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 50; ++i) {
        try {
          injector.check(Point::commitPreparation);
        } catch (const LocalModelManagedStorageError&) {
          failures.fetch_add(1);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 5);
}

TEST(LocalModelStorageFaultInjector, ABlockingFaultParksEveryCheckOfItsPointUntilReleased) {
  LocalModelStorageFaultInjector injector;
  const auto fault = injector.blockAt(Point::layoutReadyPublish);
  std::atomic<int> passed{0};
  std::thread writer([&] {
    for (int i = 0; i < 2; ++i) {
      injector.check(Point::layoutReadyPublish);
      passed.fetch_add(1);
    }
  });

  // Fails instead of hanging if the writer never reaches the point within 10 s.
  ASSERT_TRUE(fault->waitUntilReached(kArrival));
  // Other points and other threads go on while the writer is parked.
  EXPECT_FALSE(checkFails(injector, Point::layoutReadyParentSync));
  injector.queueFailure(Point::stagedWrite);
  EXPECT_TRUE(checkFails(injector, Point::stagedWrite));
  // Still 0, because the writer is parked inside its first check.
  EXPECT_EQ(passed.load(), 0);

  fault->release();
  // The fault stays armed after a release, so the writer's second check parks again, and passed
  // shows only the first pass.
  ASSERT_TRUE(fault->waitUntilReached(kArrival)) << "the next check of the point parks again";
  EXPECT_EQ(passed.load(), 1);
  fault->release();
  writer.join();
  EXPECT_EQ(passed.load(), 2);
}

TEST(LocalModelStorageFaultInjector, AQueuedAndBlockingPointBlocksThenThrows) {
  LocalModelStorageFaultInjector injector;
  const auto fault = injector.blockAt(Point::stagedFileSync);
  injector.queueFailure(Point::stagedFileSync);
  std::atomic<bool> threw{false};
  std::atomic<bool> returned{false};
  std::thread writer([&] {
    try {
      injector.check(Point::stagedFileSync);
      returned = true;
    } catch (const LocalModelManagedStorageError& error) {
      threw = error == LocalModelManagedStorageError::injectedFailure(Point::stagedFileSync);
    }
  });
  ASSERT_TRUE(fault->waitUntilReached(kArrival));
  // Nothing has happened yet: the writer parks before it throws.
  EXPECT_FALSE(threw.load());
  EXPECT_FALSE(returned.load());
  fault->release();
  writer.join();
  EXPECT_TRUE(threw.load());
  // The queued failure is thrown after the release, so the check never returns normally.
  EXPECT_FALSE(returned.load());
}

TEST(LocalModelStorageFaultInjector, ClearingTheBlockingFaultLetsLaterChecksThrough) {
  LocalModelStorageFaultInjector injector;
  const auto fault = injector.blockAt(Point::stagedWrite);
  std::thread parked([&] { injector.check(Point::stagedWrite); });
  ASSERT_TRUE(fault->waitUntilReached(kArrival));
  injector.clearBlockingFault();
  // This check runs on the test thread and would park it for good if the fault were still armed.
  EXPECT_FALSE(checkFails(injector, Point::stagedWrite)) << "no longer armed";
  fault->release();  // the thread parked before the clear still needs its release
  parked.join();

  // The overrides are independent of the blocking fault, and each getter returns exactly what was
  // set.
  injector.setExclusiveRenameSupportOverride(false);
  injector.setAtomicSwapSupportOverride(true);
  EXPECT_EQ(injector.exclusiveRenameSupportOverride(), false);
  EXPECT_EQ(injector.atomicSwapSupportOverride(), true);
}

}  // namespace
}  // namespace murmurel
