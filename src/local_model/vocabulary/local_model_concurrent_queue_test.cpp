#include "local_model/vocabulary/local_model_concurrent_queue.h"

#include <pthread.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "base/one_shot.h"

namespace murmurel {
namespace {

TEST(LocalModelConcurrentQueueTest, ABlockedItemNeverHoldsUpALaterOne) {
  LocalModelConcurrentQueue queue("com.murmurel.model-lifecycle.test", "model-test");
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
    EXPECT_NE(firstDone->wait({}), std::this_thread::get_id());
  }
}

TEST(LocalModelConcurrentQueueTest, ProcessWideQueuesCarryTheirLabelsAndNameTheirThreads) {
  struct Case {
    LocalModelConcurrentQueue& queue;
    std::string label;
    std::string threadName;
  };
  const Case cases[] = {
      {LocalModelConcurrentQueue::cancellation(), "com.murmurel.model-lifecycle.cancellation", "model-cancel"},
      {LocalModelConcurrentQueue::tasks(), "com.murmurel.model-lifecycle.tasks", "model-tasks"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.queue.label(), c.label);
    auto seen = std::make_shared<OneShot<std::string>>();
    c.queue.post([seen] {
      char name[32] = {};
      pthread_getname_np(pthread_self(), name, sizeof(name));
      seen->resolve(name);
    });
    EXPECT_EQ(seen->wait({}), c.threadName) << c.label;
  }
}

}  // namespace
}  // namespace murmurel
