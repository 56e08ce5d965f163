#include "local_model/vocabulary/local_model_dictation_lease.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <thread>
#include <vector>

#include "base/task_pool.h"
#include "local_model/vocabulary/local_model_operation_handle.h"

namespace murmurel {
namespace {

// Records every call of a release handler and lets a test wait for the calls that
// arrive on another thread.
class ReleaseLog {
 public:
  struct Call {
    Uuid id;
    LocalModelLifecycleGeneration generation;
    std::thread::id thread;
  };

  LocalModelDictationLease::ReleaseHandler handler() {
    return [this](const Uuid& id, const LocalModelLifecycleGeneration& generation) {
      // Notified under the lock: once it is released the log may be gone.
      std::lock_guard lock(mutex_);
      calls_.push_back({id, generation, std::this_thread::get_id()});
      changed_.notify_all();
    };
  }

  std::vector<Call> waitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return calls_.size() >= count; });
    return calls_;
  }

  std::size_t count() {
    std::lock_guard lock(mutex_);
    return calls_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

LocalModelDictationPermit makePermit(LocalModelLifecycleGeneration generation) {
  return {generation, "fingerprint", {1, "19", "19"}, Uuid::random()};
}

TEST(LocalModelDictationLeaseTest, ReleaseCallsTheHandlerOnceWithIdAndGeneration) {
  ReleaseLog log;
  LocalModelLifecycleGeneration generation{Uuid::random(), 5};
  const Uuid id = Uuid::random();
  {
    LocalModelDictationLease lease(TaskPool::shared(), makePermit(generation), id, log.handler());
    lease.release();
    ASSERT_EQ(log.count(), 1u);  // release() waits for the handler
    lease.release();
    EXPECT_EQ(log.count(), 1u);
  }
  // Nor does the end of its life call it again.
  auto calls = log.waitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, id);
  EXPECT_EQ(calls[0].generation, generation);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
}

TEST(LocalModelDictationLeaseTest, DroppingAnUnreleasedLeaseReleasesItFromAnotherThread) {
  ReleaseLog log;
  LocalModelLifecycleGeneration generation{Uuid::random(), 2};
  const Uuid id = Uuid::random();
  auto lease = std::make_shared<LocalModelDictationLease>(TaskPool::shared(), makePermit(generation), id, log.handler());
  auto copy = lease;
  lease.reset();
  EXPECT_EQ(log.count(), 0u);  // another owner still holds it
  copy.reset();

  auto calls = log.waitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, id);
  EXPECT_EQ(calls[0].generation, generation);
  EXPECT_NE(calls[0].thread, std::this_thread::get_id());
}

TEST(LocalModelDictationLeaseTest, EndOfLifeNeverWaitsForTheHandler) {
  std::mutex gate;
  std::unique_lock closed(gate);
  ReleaseLog log;
  auto inner = log.handler();
  {
    LocalModelDictationLease lease(TaskPool::shared(), makePermit({Uuid::random(), 1}), Uuid::random(),
                                   [&gate, inner](const Uuid& id, const LocalModelLifecycleGeneration& generation) {
                                     { std::lock_guard wait(gate); }  // blocks until the test opens the gate
                                     inner(id, generation);
                                   });
  }  // would hang here if destruction waited for the handler
  closed.unlock();
  EXPECT_EQ(log.waitForCalls(1).size(), 1u);
}

// A handler whose copies cannot be made: the copy the end of life hands to a task
// throws, as an allocation that fails would.
struct UncopyableHandler {
  LocalModelDictationLease::ReleaseHandler inner;
  std::shared_ptr<int> copies;
  UncopyableHandler(LocalModelDictationLease::ReleaseHandler handler, std::shared_ptr<int> counter)
      : inner(std::move(handler)), copies(std::move(counter)) {}
  UncopyableHandler(UncopyableHandler&&) = default;
  UncopyableHandler(const UncopyableHandler& other) : inner(other.inner), copies(other.copies) {
    if (++*copies > 0) throw std::bad_alloc();
  }
  void operator()(const Uuid& id, const LocalModelLifecycleGeneration& generation) const { inner(id, generation); }
};

// The end of life once let such an exception escape a destructor, which ends the process.
TEST(LocalModelDictationLeaseTest, EndOfLifeThatCannotMakeATaskReleasesInPlace) {
  ReleaseLog log;
  const LocalModelLifecycleGeneration generation{Uuid::random(), 3};
  const Uuid id = Uuid::random();
  auto copies = std::make_shared<int>(0);
  {
    LocalModelDictationLease lease(TaskPool::shared(), makePermit(generation), id, UncopyableHandler(log.handler(), copies));
  }
  const auto calls = log.waitForCalls(1);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].id, id);
  EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
  EXPECT_EQ(*copies, 1) << "the copy was tried once";
}

TEST(LocalModelDictationLeaseTest, ReleasedExactlyOnceWhateverTheOrderOfReleasesAndDrops) {
  constexpr int kLeases = 300;
  constexpr int kOwners = 4;
  std::vector<std::unique_ptr<ReleaseLog>> logs;
  for (int i = 0; i < kLeases; ++i) logs.push_back(std::make_unique<ReleaseLog>());

  for (int i = 0; i < kLeases; ++i) {
    auto lease = std::make_shared<LocalModelDictationLease>(TaskPool::shared(), makePermit({Uuid::random(), 1}), Uuid::random(),
                                                            logs[i]->handler());
    std::vector<std::thread> owners;
    for (int owner = 0; owner < kOwners; ++owner) {
      // Owners differ in whether they release before letting go; with i % (kOwners + 1)
      // == owner none releases and the last drop must do it.
      bool releases = (i + owner) % 3 == 0 && i % (kOwners + 1) != kOwners;
      owners.emplace_back([held = lease, releases]() mutable {
        if (releases) held->release();
        held.reset();
      });
    }
    if (i % 2 == 0) lease->release();
    lease.reset();
    for (auto& t : owners) t.join();
  }
  for (int i = 0; i < kLeases; ++i) logs[i]->waitForCalls(1);
  for (int i = 0; i < kLeases; ++i) EXPECT_EQ(logs[i]->count(), 1u) << i;
}

TEST(LocalModelDictationLeaseTest, LeasesOfOneGenerationHaveDistinctPermits) {
  LocalModelLifecycleGeneration generation{Uuid::random(), 1};
  LocalModelDictationPermit first = makePermit(generation);
  LocalModelDictationPermit second = makePermit(generation);
  EXPECT_NE(first, second);
  EXPECT_EQ(first, first);
  second.nonce = first.nonce;
  EXPECT_EQ(first, second);
}

// How the lifecycle engine counts admissions: one drain handle while any dictation of
// the current generation is admitted; releases of an older generation are ignored.
class AdmissionLedger {
 public:
  explicit AdmissionLedger(LocalModelLifecycleGeneration generation) { beginGeneration(generation); }

  void beginGeneration(LocalModelLifecycleGeneration generation) {
    std::lock_guard lock(mutex_);
    if (fence_) fence_->invalidate();
    generation_ = generation;
    fence_ = LocalModelGenerationFence::make(generation);
    admitted_.clear();
    drain_.reset();
  }

  std::shared_ptr<LocalModelDictationLease> admit() {
    std::lock_guard lock(mutex_);
    if (admitted_.empty()) drain_ = LocalModelOperationHandle::make(TaskPool::shared(), fence_);
    Uuid id = Uuid::random();
    admitted_.insert(id);
    return std::make_shared<LocalModelDictationLease>(
        TaskPool::shared(), makePermit(generation_), id,
        [this](const Uuid& id, const LocalModelLifecycleGeneration& generation) { release(id, generation); });
  }

  std::size_t admittedCount() {
    std::lock_guard lock(mutex_);
    return admitted_.size();
  }
  std::shared_ptr<LocalModelOperationHandle> drain() {
    std::lock_guard lock(mutex_);
    return drain_;
  }

 private:
  void release(const Uuid& id, const LocalModelLifecycleGeneration& generation) {
    std::shared_ptr<LocalModelOperationHandle> drained;
    {
      std::lock_guard lock(mutex_);
      if (!(generation == generation_)) return;
      admitted_.erase(id);
      if (admitted_.empty()) drained = std::exchange(drain_, nullptr);
    }
    if (drained) drained->markQuiescent();
  }

  std::mutex mutex_;
  LocalModelLifecycleGeneration generation_;
  std::shared_ptr<LocalModelGenerationFence> fence_;
  std::set<Uuid> admitted_;
  std::shared_ptr<LocalModelOperationHandle> drain_;
};

TEST(LocalModelDictationLeaseTest, TheLastReleaseDrainsAndAStaleReleaseIsIgnored) {
  AdmissionLedger ledger({Uuid::random(), 1});
  auto first = ledger.admit();
  auto second = ledger.admit();
  auto drain = ledger.drain();
  ASSERT_TRUE(drain);

  std::jthread waiter([&] { drain->waitForQuiescence({}); });
  first->release();
  EXPECT_EQ(ledger.admittedCount(), 1u);
  second.reset();  // the forgotten lease releases itself
  waiter.join();   // returns only once both are released

  // A lease of the previous generation released after a new one began leaves the new
  // generation's admissions alone.
  auto stale = ledger.admit();
  LocalModelLifecycleGeneration next{Uuid::random(), 2};
  ledger.beginGeneration(next);
  auto current = ledger.admit();
  EXPECT_EQ(current->permit().generation, next);
  stale->release();
  EXPECT_EQ(ledger.admittedCount(), 1u);
  EXPECT_TRUE(ledger.drain()->isActive());
  current->release();
  EXPECT_EQ(ledger.admittedCount(), 0u);
}

TEST(LocalModelObservedRuntimeHealthTest, NamesFollowTheDeclaredOrder) {
  const char* names[] = {"healthy", "polishUnavailable", "speechUnavailable"};
  for (int i = 0; i < 3; ++i) EXPECT_EQ(toString(static_cast<LocalModelObservedRuntimeHealth>(i)), names[i]);
}

}  // namespace
}  // namespace murmurel
