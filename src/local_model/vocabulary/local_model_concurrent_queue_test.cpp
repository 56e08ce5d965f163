/*
 * Checks the queue against a real task pool: that an item blocked on a later one never stalls it
 * and runs off the poster's thread, that both named lifecycle queues carry their labels and thread
 * names, and that posting after shutdown throws std::system_error without running the item. Each
 * item reports back through shared OneShot values, so the test blocks on those instead of
 * sleeping.
 */
#include "local_model/vocabulary/local_model_concurrent_queue.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <system_error>
#include <thread>

#include "base/one_shot.h"
#include "base/task_pool.h"

namespace murmurel {
namespace {

TEST(LocalModelConcurrentQueueTest, ABlockedItemNeverHoldsUpALaterOne) {
  TaskPool pool;
  LocalModelConcurrentQueue queue(pool, "com.murmurel.model-lifecycle.test", "model-test");
  for (int round = 0; round < 50; ++round) {
    auto laterRan = std::make_shared<OneShot<bool>>();
    auto firstDone = std::make_shared<OneShot<std::thread::id>>();
    // The first item waits for the second: a queue that ran them one after the other
    // would hang here.
    queue.post([laterRan, firstDone] {
      laterRan->wait({});
      firstDone->resolve(std::this_thread::get_id());
    });
    queue.post([laterRan] { laterRan->resolve(true); });
    // Waiting on firstDone also means both items have ended before the next round starts; the id
    // check shows the first item ran off the test's thread.
    EXPECT_NE(firstDone->wait({}), std::this_thread::get_id());
  }
}

TEST(LocalModelConcurrentQueueTest, TheLifecyclesQueuesRunOnThePoolTheyAreHandedUnderTheirNames) {
  TaskPool pool;
  LocalModelConcurrentQueue cancellation = LocalModelConcurrentQueue::cancellationOn(pool);
  LocalModelConcurrentQueue tasks = LocalModelConcurrentQueue::tasksOn(pool);
  struct Case {
    LocalModelConcurrentQueue& queue;
    std::string label;
    std::string threadName;
  };
  Case cases[] = {
      {cancellation, "com.murmurel.model-lifecycle.cancellation", "model-cancel"},
      {tasks, "com.murmurel.model-lifecycle.tasks", "model-tasks"},
  };
  for (Case& c : cases) {
    EXPECT_EQ(c.queue.label(), c.label);
    auto seen = std::make_shared<OneShot<std::string>>();
    auto onPool = std::make_shared<OneShot<bool>>();
    c.queue.post([seen, onPool, &pool] {
      // Thirty-two bytes hold any thread name, which is kept to at most 15 bytes; "model-cancel"
      // and "model-tasks" are shorter, so they compare whole.
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      onPool->resolve(pool.runsOnThisPool());
      seen->resolve(name);
    });
    EXPECT_TRUE(onPool->wait({})) << c.label;
    EXPECT_EQ(seen->wait({}), c.threadName) << c.label;
  }

  // A pool that is shut down runs nothing more: the poster hears of it.
  pool.shutdown();
  bool ran = false;
  EXPECT_THROW(tasks.post([&ran] { ran = true; }), std::system_error);
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace murmurel
