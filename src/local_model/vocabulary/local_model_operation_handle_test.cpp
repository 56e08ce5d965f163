/*
 * Drives handles built on a fixture fence and the shared task pool, and checks each documented
 * state: where handlers go (stored, dispatched off the calling thread, or dropped), when
 * quiescence waiters are released, and when permits are issued and consumed. HandlerLog counts
 * runs per key under a mutex and signals a condition variable, so a test can block until handlers
 * queued on the pool have run. Race tests repeat many rounds, using barriers to line threads up
 * before registration, cancellation, marking or consumption.
 */
#include "local_model/vocabulary/local_model_operation_handle.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/task_pool.h"
#include "base/cancellation.h"

namespace murmurel {
namespace {

// Set on the threads that register and cancel. Thread ids are reused once a thread
// ends, so a thread-local mark is what tells a caller's thread from a pool thread.
thread_local bool tCallerThread = false;

// Counts handler runs and those that ran on a caller's thread; lets a test wait for
// runs that happen on the cancellation queue.
class HandlerLog {
 public:
  // The handler captures this, so a log must outlive every queued run; the tests wait for the runs
  // they expect before the log goes out of scope.
  LocalModelOperationHandle::CancellationHandler handler(int key = 0) {
    return [this, key] {
      std::lock_guard lock(mutex_);
      ++runs_[key];
      // The mark is read on whichever thread runs the handler, so it counts only runs that
      // happened on a registering or cancelling thread.
      if (tCallerThread) ++onCallerThread_;
      ++total_;
      changed_.notify_all();
    };
  }
  void waitForRuns(int total) {
    std::unique_lock lock(mutex_);
    // Waits for at least `total` runs in all, whatever their keys.
    changed_.wait(lock, [&] { return total_ >= total; });
  }
  int runs(int key) {
    std::lock_guard lock(mutex_);
    // count() guards the lookup so that asking about a key that never ran does not insert it.
    return runs_.count(key) ? runs_[key] : 0;
  }
  int total() {
    std::lock_guard lock(mutex_);
    return total_;
  }
  int onCallerThread() {
    std::lock_guard lock(mutex_);
    return onCallerThread_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<int, int> runs_;
  int onCallerThread_ = 0;
  int total_ = 0;
};

struct HandleFixture {
  LocalModelLifecycleGeneration generation{Uuid::random(), 3};
  std::shared_ptr<LocalModelGenerationFence> fence = LocalModelGenerationFence::make(generation);
  // Every fixture builds a fresh fence and handle, so no state carries over between cases or
  // rounds.
  std::shared_ptr<LocalModelOperationHandle> handle = LocalModelOperationHandle::make(TaskPool::shared(), fence);

  // Each call makes a fresh random operation ID, so two calls never give equal scopes. A test that
  // consumes must keep the scope object it issued with.
  LocalModelCommitPermitScope scope(std::optional<std::string> fingerprint = "catalog") const {
    return {generation, {Uuid::random()}, LocalModelManagedStateFile::activationProof, std::move(fingerprint)};
  }
};

std::stop_token stoppedToken() {
  // The source is stopped once and kept for the whole run. Its token makes waitForQuiescence throw
  // at once unless the handle is already quiescent.
  static std::stop_source source = [] {
    std::stop_source s;
    s.request_stop();
    return s;
  }();
  return source.get_token();
}

TEST(LocalModelOperationHandleTest, EachStateAnswersAsDocumented) {
  enum class Fate { stored, dispatched, dropped };
  struct Case {
    const char* name;
    bool cancel;
    bool quiesce;
    Fate registration;
    bool active;
    bool waitReturnsAtOnce;
  };
  const Case cases[] = {
      {"live", false, false, Fate::stored, true, false},
      {"cancelled", true, false, Fate::dispatched, false, false},
      {"quiescent", false, true, Fate::dropped, false, true},
      {"cancelled and quiescent", true, true, Fate::dispatched, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandleFixture f;
    HandlerLog log;
    if (c.cancel) f.handle->cancel();
    if (c.quiesce) f.handle->markQuiescent();

    // The captured sentinel shows whether the handler was kept, queued or dropped.
    auto sentinel = std::make_shared<int>(0);
    auto inner = log.handler();
    // Wrapping the handler around a shared sentinel lets the test see, through use_count, whether
    // the handler is still stored somewhere.
    bool stored = f.handle->registerCancellation([sentinel, inner] { inner(); });
    EXPECT_EQ(stored, c.registration == Fate::stored);
    if (c.registration == Fate::dropped) {
      // A count of 1 means the handle destroyed its copy of the handler without queueing it.
      EXPECT_EQ(sentinel.use_count(), 1);
    }
    // Wait for the dispatched run before the log and the fixture go out of scope.
    if (c.registration == Fate::dispatched) log.waitForRuns(1);

    EXPECT_EQ(f.handle->isActive(), c.active);
    // makeCommitChild and issueCommitPermit give a result exactly when isActive is true, in all
    // four states.
    EXPECT_EQ(f.handle->makeCommitChild() != nullptr, c.active);
    EXPECT_EQ(f.handle->issueCommitPermit(f.scope()).has_value(), c.active);
    if (c.waitReturnsAtOnce) {
      EXPECT_NO_THROW(f.handle->waitForQuiescence(stoppedToken()));
    } else {
      // For a handle that is not quiescent, the callback on the stopped token fails the waiter
      // before it parks.
      EXPECT_THROW(f.handle->waitForQuiescence(stoppedToken()), CancellationError);
    }
    if (c.registration != Fate::dispatched) {
      EXPECT_EQ(log.total(), 0);
    }
  }
}

TEST(LocalModelOperationHandleTest, CancelRunsEachHandlerOnceOffTheCancellingThread) {
  HandleFixture f;
  HandlerLog log;
  // Marks this thread, so any handler that runs here is counted in onCallerThread.
  tCallerThread = true;
  for (int key = 0; key < 5; ++key) ASSERT_TRUE(f.handle->registerCancellation(log.handler(key)));
  f.handle->cancel();
  // The second cancel must not dispatch anything again; the per-key counts of 1 checked below
  // prove it.
  f.handle->cancel();
  EXPECT_FALSE(f.handle->registerCancellation(log.handler(5)));  // runs anyway, once
  // Six runs: the five stored handlers plus the one registered after the cancel.
  log.waitForRuns(6);
  f.handle->markQuiescent();
  tCallerThread = false;
  for (int key = 0; key < 6; ++key) EXPECT_EQ(log.runs(key), 1) << key;
  EXPECT_EQ(log.onCallerThread(), 0);
}

TEST(LocalModelOperationHandleTest, QuiescenceDropsHandlersAndMakesCancelANoOp) {
  HandleFixture f;
  HandlerLog log;
  auto sentinel = std::make_shared<int>(0);
  auto inner = log.handler();
  ASSERT_TRUE(f.handle->registerCancellation([sentinel, inner] { inner(); }));
  // Two owners: the test's sentinel and the handler stored in the handle.
  EXPECT_EQ(sentinel.use_count(), 2);
  f.handle->markQuiescent();
  EXPECT_EQ(sentinel.use_count(), 1);  // dropped unrun, not queued

  // A cancel after quiescence does not make the handle cancelled: a later handler is
  // dropped, as for a quiescent handle, instead of dispatched.
  f.handle->cancel();
  EXPECT_FALSE(f.handle->registerCancellation([sentinel, inner] { inner(); }));
  EXPECT_EQ(sentinel.use_count(), 1);
  EXPECT_EQ(log.total(), 0);
}

TEST(LocalModelOperationHandleTest, EveryHandlerRunsExactlyOnceUnderConcurrentRegistrationAndCancel) {
  constexpr int kRounds = 200;
  constexpr int kRegistrars = 4;
  constexpr int kPerRegistrar = 8;
  for (int round = 0; round < kRounds; ++round) {
    HandleFixture f;
    HandlerLog log;
    // The barrier counts the registrars, the cancelling thread and the main thread.
    std::barrier start(kRegistrars + 2);
    std::vector<std::jthread> threads;
    for (int r = 0; r < kRegistrars; ++r) {
      threads.emplace_back([&, r] {
        tCallerThread = true;
        start.arrive_and_wait();
        // The return value is ignored on purpose. A handler stored before the cancel is dispatched
        // by it, and one registered after it is dispatched directly, so either way each key runs
        // once.
        for (int i = 0; i < kPerRegistrar; ++i) f.handle->registerCancellation(log.handler(r * kPerRegistrar + i));
      });
    }
    threads.emplace_back([&] {
      tCallerThread = true;
      start.arrive_and_wait();
      f.handle->cancel();
      f.handle->cancel();
    });
    start.arrive_and_wait();
    // Clearing the vector joins every thread before the runs are counted.
    threads.clear();

    log.waitForRuns(kRegistrars * kPerRegistrar);
    for (int key = 0; key < kRegistrars * kPerRegistrar; ++key) ASSERT_EQ(log.runs(key), 1) << key;
    ASSERT_EQ(log.onCallerThread(), 0);
  }
}

TEST(LocalModelOperationHandleTest, MarkQuiescentReleasesEveryWaiterButCancelDoesNot) {
  HandleFixture f;
  std::atomic<int> released{0};
  std::vector<std::jthread> waiters;
  for (int i = 0; i < 3; ++i) {
    // jthread passes its own stop token, which stays unstopped until the thread is joined after
    // quiescence.
    waiters.emplace_back([&](std::stop_token token) {
      f.handle->waitForQuiescence(token);
      ++released;
    });
  }
  // One more waiter gives up; the others keep waiting.
  std::stop_source giveUp;
  std::atomic<bool> gaveUp{false};
  std::jthread quitter([&] {
    try {
      // Even if the stop is requested before this call registers its callback, the callback fires
      // at once and the call still throws.
      f.handle->waitForQuiescence(giveUp.get_token());
    } catch (const CancellationError&) {
      gaveUp = true;
    }
  });
  f.handle->cancel();
  // Only the quitter's token is stopped; the three other waiters share no stop state with it.
  giveUp.request_stop();
  quitter.join();
  EXPECT_TRUE(gaveUp);
  EXPECT_EQ(released, 0);  // neither the cancel nor the other waiter's exit released them

  f.handle->markQuiescent();
  // The second mark has no effect; each waiter was released exactly once.
  f.handle->markQuiescent();
  for (auto& w : waiters) w.join();
  EXPECT_EQ(released, 3);
}

TEST(LocalModelOperationHandleTest, QuiescenceIsNeverLostToAWaiterThatArrivesAroundIt) {
  // Wait and mark race from both sides; a lost wake-up would hang a waiter.
  for (int round = 0; round < 2000; ++round) {
    HandleFixture f;
    std::barrier start(3);
    std::jthread early([&] {
      start.arrive_and_wait();
      // A default token never stops, so only quiescence can end this wait.
      f.handle->waitForQuiescence({});
    });
    std::jthread marker([&] {
      start.arrive_and_wait();
      f.handle->markQuiescent();
    });
    // The barrier lets the two waits and the mark land in any order. A waiter that registers after
    // the mark returns at once, and one that registers before it is resolved by it.
    start.arrive_and_wait();
    f.handle->waitForQuiescence({});
  }
}

TEST(LocalModelCommitPermitTest, IssuedOnceForTheHandlesGenerationWhileLive) {
  struct Case {
    const char* name;
    std::function<void(HandleFixture&, LocalModelCommitPermitScope&)> change;
  };
  const Case refusals[] = {
      {"scope of another lifecycle", [](auto&, auto& s) { s.generation.lifecycleID = Uuid::random(); }},
      {"scope of another epoch", [](auto&, auto& s) { s.generation.epoch += 1; }},
      {"after cancel", [](auto& f, auto&) { f.handle->cancel(); }},
      {"after quiescence", [](auto& f, auto&) { f.handle->markQuiescent(); }},
      {"after the fence was invalidated", [](auto& f, auto&) { f.fence->invalidate(); }},
      {"after a consumed permit",
       [](auto& f, auto&) {
         auto first = f.scope();
         // Issuing the first permit uses up the handle's one permit, and consuming it does not
         // free the slot.
         ASSERT_TRUE(f.handle->issueCommitPermit(first)->consume(first));
       }},
      {"after a discarded permit", [](auto& f, auto&) { (void)f.handle->issueCommitPermit(f.scope()); }},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.name);
    HandleFixture f;
    LocalModelCommitPermitScope scope = f.scope();
    c.change(f, scope);
    EXPECT_FALSE(f.handle->issueCommitPermit(scope));
  }

  // A commit child issues a permit of its own.
  HandleFixture f;
  // The parent's one permit is used up here, yet the child below still issues its own.
  ASSERT_TRUE(f.handle->issueCommitPermit(f.scope()));
  auto child = f.handle->makeCommitChild();
  ASSERT_TRUE(child);
  EXPECT_EQ(child->generation(), f.generation);
  // Comparing the pointers checks that the child shares the same fence object, not a copy.
  EXPECT_EQ(child->generationFence(), f.fence);
  auto scope = f.scope();
  auto permit = child->issueCommitPermit(scope);
  ASSERT_TRUE(permit);
  EXPECT_TRUE(permit->consume(scope));
}

TEST(LocalModelCommitPermitTest, ConsumedOnceOnlyForItsExactScope) {
  HandleFixture f;
  const LocalModelCommitPermitScope scope = f.scope("catalog");
  auto permit = f.handle->issueCommitPermit(scope);
  ASSERT_TRUE(permit);

  struct Case {
    const char* name;
    std::function<void(LocalModelCommitPermitScope&)> change;
  };
  // Each case changes exactly one field of the scope, so every field of the equality takes part in
  // the check.
  const Case mismatches[] = {
      {"fingerprint absent", [](auto& s) { s.catalogFingerprint.reset(); }},
      {"other fingerprint", [](auto& s) { s.catalogFingerprint = "other"; }},
      {"other storage operation", [](auto& s) { s.operationID.rawValue = Uuid::random(); }},
      {"other destination", [](auto& s) { s.destination = LocalModelManagedStateFile::generation; }},
      {"other epoch", [](auto& s) { s.generation.epoch += 1; }},
      {"other lifecycle", [](auto& s) { s.generation.lifecycleID = Uuid::random(); }},
  };
  for (const Case& c : mismatches) {
    SCOPED_TRACE(c.name);
    LocalModelCommitPermitScope other = scope;
    c.change(other);
    // The same permit is reused across cases, which only works because a refused consume leaves it
    // consumable.
    EXPECT_FALSE(permit->consume(other));
  }
  // The refusals left it consumable.
  EXPECT_TRUE(permit->consume(scope));
  // A second consume of the exact scope fails, because the handle has already recorded the
  // consumption.
  EXPECT_FALSE(permit->consume(scope));

  // A permit for an absent fingerprint needs an absent one.
  HandleFixture g;
  const LocalModelCommitPermitScope bare = g.scope(std::nullopt);
  auto barePermit = g.handle->issueCommitPermit(bare);
  ASSERT_TRUE(barePermit);
  // A present fingerprint does not match an absent one; the scope also carries a different
  // operation ID here.
  EXPECT_FALSE(barePermit->consume(g.scope("catalog")));
  EXPECT_TRUE(barePermit->consume(bare));
}

TEST(LocalModelCommitPermitTest, RefusedOnceItsHandleOrFenceIsGone) {
  struct Case {
    const char* name;
    std::function<void(HandleFixture&)> change;
  };
  const Case cases[] = {
      {"handle released", [](auto& f) { f.handle.reset(); }},
      {"handle cancelled", [](auto& f) { f.handle->cancel(); }},
      {"handle quiescent", [](auto& f) { f.handle->markQuiescent(); }},
      {"fence invalidated", [](auto& f) { f.fence->invalidate(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandleFixture f;
    auto scope = f.scope();
    auto permit = f.handle->issueCommitPermit(scope);
    ASSERT_TRUE(permit);
    c.change(f);
    EXPECT_FALSE(permit->consume(scope));
    // A refusal here is lasting: a second try gets the same answer.
    EXPECT_FALSE(permit->consume(scope));
  }
}

TEST(LocalModelCommitPermitTest, ConcurrentConsumersGetOneSuccess) {
  for (int round = 0; round < 200; ++round) {
    HandleFixture f;
    auto scope = f.scope();
    auto permit = f.handle->issueCommitPermit(scope);
    ASSERT_TRUE(permit);
    std::atomic<int> successes{0};
    // Three consumers plus the main thread.
    std::barrier start(4);
    {
      std::vector<std::jthread> consumers;
      for (int i = 0; i < 3; ++i) {
        consumers.emplace_back([&] {
          start.arrive_and_wait();
          if (permit->consume(scope)) ++successes;
        });
      }
      start.arrive_and_wait();
      // Concurrently the engine may give up on the phase.
      if (round % 2) f.fence->invalidate();
    }
    EXPECT_LE(successes, 1);
    if (round % 2 == 0) {
      // With the fence left valid, exactly one consumer wins.
      EXPECT_EQ(successes, 1);
    }
  }
}

TEST(LocalModelOperationHandleTest, ChildrenOutliveTheirParentsCancellationButNotTheFence) {
  HandleFixture f;
  auto child = f.handle->makeCommitChild();
  ASSERT_TRUE(child);
  EXPECT_NE(child, f.handle);
  // Cancelling the parent does not reach the child, but the parent can no longer make new
  // children.
  f.handle->cancel();
  EXPECT_TRUE(child->isActive());
  EXPECT_FALSE(f.handle->makeCommitChild());
  // Both share the one fence, so invalidating it stops the child too.
  f.fence->invalidate();
  EXPECT_FALSE(child->isActive());
  EXPECT_FALSE(child->makeCommitChild());
  // Invalidation leaves cancellation and quiescence working.
  child->markQuiescent();
  // After quiescence the wait returns even for a stopped token, with the fence already invalid.
  EXPECT_NO_THROW(child->waitForQuiescence(stoppedToken()));
}

}  // namespace
}  // namespace murmurel
