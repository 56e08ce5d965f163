/*
 * Tests OneShot: the first settlement wins and is kept, a parked waiter is woken, a stopped token
 * cancels only that wait, and under racing threads there is exactly one winner and no lost value.
 * The stress tests repeat each race many times.
 */
#include "base/one_shot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace murmurel {
namespace {

std::exception_ptr error(const std::string& message) { return std::make_exception_ptr(std::runtime_error(message)); }

// What wait() delivers: the value, or the message of the error it rethrows.
std::string outcome(OneShot<std::string>& shot) {
  try {
    // An empty stop_token can never be stopped, so this waits only for the settlement.
    return "value:" + shot.wait({});
  } catch (const std::runtime_error& e) {
    return std::string("error:") + e.what();
  }
}

TEST(OneShotTest, FirstSettlementWinsAndIsKeptForALaterWaiter) {
  struct Case {
    const char* name;
    std::vector<std::variant<std::string, std::exception_ptr>> settlements;
    std::vector<bool> accepted;
    std::string expected;
  };
  // Each case lists settlements in order, with the return value expected from each; every
  // settlement after the first returns false and changes nothing.
  const std::vector<Case> cases = {
      {"value", {std::string("a")}, {true}, "value:a"},
      {"error", {error("boom")}, {true}, "error:boom"},
      {"value then value", {std::string("a"), std::string("b")}, {true, false}, "value:a"},
      {"value then error", {std::string("a"), error("boom")}, {true, false}, "value:a"},
      {"error then value", {error("boom"), std::string("a")}, {true, false}, "error:boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OneShot<std::string> shot;
    EXPECT_FALSE(shot.isResolved());
    std::vector<bool> accepted;
    for (const auto& s : c.settlements) {
      accepted.push_back(s.index() == 0 ? shot.resolve(std::get<0>(s)) : shot.fail(std::get<1>(s)));
    }
    EXPECT_EQ(accepted, c.accepted);
    EXPECT_TRUE(shot.isResolved());
    EXPECT_EQ(outcome(shot), c.expected);
    EXPECT_EQ(outcome(shot), c.expected) << "waiting again sees the same outcome";
    // tryValue gives a value only for a value settlement, never for an error.
    EXPECT_EQ(shot.tryValue().has_value(), c.expected.starts_with("value:"));
  }
}

TEST(OneShotTest, WaiterParkedBeforeResolutionGetsTheValue) {
  OneShot<int> shot;
  auto waiter = std::async(std::launch::async, [&] { return shot.wait({}); });
  EXPECT_TRUE(shot.resolve(7));
  EXPECT_EQ(waiter.get(), 7);
}

TEST(OneShotTest, StoppedWaiterThrowsCancellationButTheShotStaysOpen) {
  OneShot<int> shot;
  std::stop_source stop;
  auto waiter = std::async(std::launch::async, [&] { return shot.wait(stop.get_token()); });
  stop.request_stop();
  EXPECT_THROW(waiter.get(), CancellationError);

  EXPECT_FALSE(shot.isResolved());
  // Cancelling the wait did not settle the shot, so the first resolve still wins.
  EXPECT_TRUE(shot.resolve(3));
  EXPECT_EQ(shot.wait({}), 3);
  EXPECT_EQ(shot.wait(stop.get_token()), 3) << "a settled value wins over a stopped token";
}

TEST(OneShotStressTest, ConcurrentResolversHaveExactlyOneWinner) {
  constexpr int kRounds = 200;
  constexpr int kResolvers = 6;
  constexpr int kWaiters = 3;
  for (int round = 0; round < kRounds; ++round) {
    OneShot<int> shot;
    std::atomic<int> winners = 0;
    std::atomic<int> winningValue = -1;
    std::vector<std::future<int>> waiters;
    for (int w = 0; w < kWaiters; ++w) {
      waiters.push_back(std::async(std::launch::async, [&] { return shot.wait({}); }));
    }
    {
      // The jthreads are joined at the end of this block, so every resolver has finished before
      // winners is checked.
      std::vector<std::jthread> resolvers;
      for (int r = 0; r < kResolvers; ++r) {
        resolvers.emplace_back([&, r] {
          // Even resolvers settle with a value and odd ones with an error, so the parity of the
          // winner tells the waiters which outcome to expect.
          const bool won = (r % 2 == 0) ? shot.resolve(r) : shot.fail(error(std::to_string(r)));
          if (won) {
            ++winners;
            winningValue = r;
          }
        });
      }
    }
    ASSERT_EQ(winners, 1) << "round " << round;
    for (auto& waiter : waiters) {
      if (winningValue % 2 == 0) {
        EXPECT_EQ(waiter.get(), winningValue);
      } else {
        EXPECT_THROW(waiter.get(), std::runtime_error);
      }
    }
  }
}

// The usual reply pattern: the waiter owns the shot and destroys it as soon as wait()
// returns, while the resolving thread may still be inside resolve().
TEST(OneShotStressTest, WaiterMayDestroyTheShotAsSoonAsItHasTheValue) {
  constexpr int kRounds = 2000;
  std::atomic<OneShot<int>*> current = nullptr;
  std::atomic<bool> done = false;
  std::thread resolver([&] {
    while (!done) {
      // exchange takes the pointer only once, so each shot is resolved by one call only, which may
      // still be running when the test thread destroys the shot.
      if (OneShot<int>* shot = current.exchange(nullptr)) shot->resolve(1);
    }
  });
  for (int round = 0; round < kRounds; ++round) {
    auto shot = std::make_unique<OneShot<int>>();
    current = shot.get();
    EXPECT_EQ(shot->wait({}), 1);
  }
  done = true;
  resolver.join();
}

TEST(OneShotStressTest, ResolutionRacingCancellationIsNeverLost) {
  constexpr int kRounds = 300;
  for (int round = 0; round < kRounds; ++round) {
    OneShot<int> shot;
    std::stop_source stop;
    auto waiter = std::async(std::launch::async, [&] { return shot.wait(stop.get_token()); });
    {
      // Both threads are joined before the checks, so the resolve has surely happened by then.
      std::jthread resolver([&] { shot.resolve(round); });
      std::jthread canceller([&] { stop.request_stop(); });
    }
    try {
      // The waiter may see either the value or the cancellation, depending on which came first.
      EXPECT_EQ(waiter.get(), round);
    } catch (const CancellationError&) {
    }
    // Whatever the waiter saw, the value is never lost.
    EXPECT_EQ(shot.tryValue(), round);
  }
}

}  // namespace
}  // namespace murmurel
