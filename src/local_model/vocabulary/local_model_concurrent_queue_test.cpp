#include "local_model/vocabulary/local_model_concurrent_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include "base/one_shot.h"

namespace murmurel {
namespace {

TEST(LocalModelConcurrentQueueTest, ABlockedItemNeverHoldsUpALaterOne) {
  LocalModelConcurrentQueue queue("com.murmurel.model-lifecycle.test");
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

TEST(LocalModelConcurrentQueueTest, CancellationQueueCarriesItsLabel) {
  EXPECT_EQ(LocalModelConcurrentQueue::cancellation().label(), "com.murmurel.model-lifecycle.cancellation");
}

}  // namespace
}  // namespace murmurel
