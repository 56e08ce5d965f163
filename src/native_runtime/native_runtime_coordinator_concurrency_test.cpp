/*
 * Stress tests of the coordinator's actor rules under many threads at once, over the fixture's
 * scripted worker, whose calls a test can hold inside and then release or fail, and its recording
 * heartbeat. Helpers start copies of a body on threads of their own and turn every request into an
 * outcome string ("ok" or an error's code). The first test walks one lifecycle step by step, using
 * the observers to know when joined callers and the drain are waiting. The second interleaves
 * random lifecycle calls with a stream of requests and then checks the counts, the heartbeat and
 * that a restart still serves.
 */
#include <algorithm>
#include <atomic>
#include <functional>
#include <future>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "native_runtime/native_runtime_coordinator.h"
#include "native_runtime/test_support/native_runtime_coordinator_fixture.h"

namespace murmurel {
namespace {

using S = NativeRuntimeState;
using testing::CoordinatorFixture;
using testing::ObservedCount;
using testing::outcomeOf;
using testing::polishRequest;
using testing::readyHealth;
using testing::runtimeConfiguration;
using testing::transcriptionRequest;

// Blocks on each future in the order the threads were started, so results line up with thread
// indexes; a body that threw rethrows here through get().
template <typename T>
std::vector<T> gather(std::vector<std::shared_future<T>>& futures) {
  std::vector<T> results;
  for (auto& future : futures) results.push_back(future.get());
  return results;
}

class CoordinatorConcurrencyTest : public ::testing::Test, public CoordinatorFixture {
 protected:
  // Runs `count` copies of `body(index)` on threads of their own.
  template <typename Body>
  auto onThreads(int count, Body body) {
    // The element type is whatever `body` returns, so one helper serves bodies returning health,
    // responses, strings or vectors.
    std::vector<std::shared_future<decltype(body(0))>> futures;
    // Each thread gets its own copy of `body` and its own index `i`.
    for (int i = 0; i < count; ++i) futures.push_back(inBackground([body, i] { return body(i); }));
    return futures;
  }

  // `which % 3` picks the kind: 0 final, 1 eager, 2 polish; for example `which` 7 gives 1, an
  // eager transcription.
  std::string anyRequest(int which) {
    return outcomeOf([&] {
      switch (which % 3) {
        case 0: coordinator().transcribeFinal({}, transcriptionRequest(NativeASRRequestKind::final)); break;
        case 1: coordinator().tryTranscribeEager({}, transcriptionRequest(NativeASRRequestKind::eager)); break;
        default: coordinator().polish({}, polishRequest()); break;
      }
    });
  }
};

TEST_F(CoordinatorConcurrencyTest, ManyCallersAtOnceShareTheLifecycleAndRequestsPassOnlyWhileServing) {
  constexpr int kInitializers = 8;
  constexpr int kShutdowns = 4;
  ObservedCount joinedInitialize;
  ObservedCount joinedShutdown;
  ObservedCount draining;
  observers_.onJoinedInitializeAwaitStarted = joinedInitialize.callback();
  observers_.onJoinedShutdownAwaitStarted = joinedShutdown.callback();
  observers_.onDrainWaitStarted = draining.callback();
  coordinator();

  // Every initializer but the first joins the one worker call; requests meanwhile are
  // refused as not ready.
  auto initializeCall = worker_->initializeScript.holds();
  // All eight ask for configuration "A" while the worker's initialize is held inside it.
  auto initializers = onThreads(kInitializers, [&](int) { return coordinator().initialize({}, runtimeConfiguration("A")); });
  initializeCall->waitUntilEntered();
  // Seven joiners plus the one that started the call means every initializer is in before the
  // early requests go out.
  joinedInitialize.waitFor(kInitializers - 1);
  auto early = onThreads(6, [&](int i) { return anyRequest(i); });
  for (const auto& outcome : gather(early)) EXPECT_EQ(outcome, "runtimeNotReady");
  // The single released reply is the health every one of the eight callers returns.
  initializeCall->release(readyHealth(1));
  for (const auto& health : gather(initializers)) EXPECT_EQ(health, readyHealth(1));

  // Three final transcriptions stay inside the worker while many threads send requests
  // that all pass.
  std::vector<std::shared_ptr<testing::HeldWorkerCall<NativeTranscriptionResponse>>> heldFinals;
  // Three holds queued for three finals, so each final stays inside the worker until its own
  // release.
  for (int i = 0; i < 3; ++i) heldFinals.push_back(worker_->finalScript.holds());
  auto finals = onThreads(3, [&](int) { return anyRequest(0); });
  for (auto& call : heldFinals) call->waitUntilEntered();
  auto busy = onThreads(6, [&](int thread) {
    std::vector<std::string> outcomes;
    // `%` binds tighter than `+`, so the index alternates between `thread + 1` and `thread + 2`;
    // thread 0 sends eager then polish, thread 2 final then eager, and the threads together send
    // every kind.
    for (int i = 0; i < 40; ++i) outcomes.push_back(anyRequest(thread + i % 2 + 1));
    return outcomes;
  });
  for (const auto& outcomes : gather(busy)) {
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "ok");
  }
  // The busy threads' calls have all ended, leaving only the three held finals counted.
  EXPECT_EQ(coordinator().activeWorkerCallCount(), 3);

  // Shutdowns from several threads: one drives it and waits for the held calls, the
  // rest join it; requests are now refused as shutting down.
  auto shutdowns = onThreads(kShutdowns, [&](int) { return coordinator().shutdown({}); });
  // One shutdown found the three held finals running and drives the drain; the other three join
  // it.
  draining.waitFor(1);
  joinedShutdown.waitFor(kShutdowns - 1);
  auto late = onThreads(6, [&](int i) { return anyRequest(i); });
  for (const auto& outcome : gather(late)) EXPECT_EQ(outcome, "shuttingDown");
  EXPECT_TRUE(worker_->callsInsideAtShutdown().empty());  // not sent yet

  heldFinals[0]->release({});
  // A failure of a call admitted before the shutdown must still reach its caller as that call's
  // own outcome.
  heldFinals[1]->fail(NativeRuntimeError::requestTimedOut);
  heldFinals[2]->release({});
  const auto finalOutcomes = gather(finals);
  EXPECT_EQ(std::multiset<std::string>(finalOutcomes.begin(), finalOutcomes.end()),
            (std::multiset<std::string>{"ok", "ok", "requestTimedOut"}));
  for (const auto& response : gather(shutdowns)) EXPECT_EQ(response, testing::cleanShutdown());

  const auto calls = worker_->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "initialize"), 1);
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "shutdown"), 1);
  // The one shutdown reached the worker only once no other call was inside it.
  EXPECT_EQ(worker_->callsInsideAtShutdown(), std::vector<int>{0});
  EXPECT_EQ(coordinator().state(), S::shutdown);
  EXPECT_EQ(coordinator().activeWorkerCallCount(), 0);
  EXPECT_TRUE(coordinator().activeASRRequestKinds().empty());
  // The timed-out final was admitted before the shutdown: it no longer counts.
  const auto messages = runtimeLogMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "native_runtime_speech_unavailable"), 0);
}

TEST_F(CoordinatorConcurrencyTest, LifecycleAndRequestsInterleavedFreelyKeepTheirInvariants) {
  coordinator().initialize({}, runtimeConfiguration("A"));
  // Keeps the request threads sending until every lifecycle thread has finished.
  std::atomic<bool> lifecycleDone = false;
  const std::set<std::string> lifecycleOutcomes = {"ok", "runtimeNotReady", "shuttingDown"};
  const std::set<std::string> requestOutcomes = {"ok", "runtimeNotReady", "shuttingDown"};

  auto lifecycle = onThreads(3, [&](int thread) {
    // A fixed seed per thread makes each thread's choices repeat from run to run; their
    // interleaving does not.
    std::mt19937 random(1234 + thread);
    std::vector<std::string> unexpected;
    for (int i = 0; i < 150; ++i) {
      std::string outcome;
      switch (random() % 4) {
        case 0: outcome = outcomeOf([&] { coordinator().initialize({}, runtimeConfiguration("A")); }); break;
        case 1: outcome = outcomeOf([&] { coordinator().initialize({}, runtimeConfiguration("B")); }); break;
        case 2: outcome = outcomeOf([&] { coordinator().restart({}, runtimeConfiguration("A")); }); break;
        default: outcome = outcomeOf([&] { coordinator().shutdown({}); }); break;
      }
      // Only outcomes outside the allowed set are kept, so an empty vector means the thread saw
      // nothing unexpected.
      if (!lifecycleOutcomes.count(outcome)) unexpected.push_back(outcome);
    }
    return unexpected;
  });
  auto requests = onThreads(4, [&](int thread) {
    std::vector<std::string> unexpected;
    for (int i = 0; !lifecycleDone; ++i) {
      const std::string outcome = anyRequest(thread + i);
      if (!requestOutcomes.count(outcome)) unexpected.push_back(outcome);
    }
    return unexpected;
  });
  // The streamed message is evaluated only when the check fails, so `front()` is reached only on a
  // non-empty vector.
  for (const auto& unexpected : gather(lifecycle)) EXPECT_TRUE(unexpected.empty()) << unexpected.front();
  // Set only after all lifecycle threads are gathered, so requests span every state they passed
  // through.
  lifecycleDone = true;
  for (const auto& unexpected : gather(requests)) EXPECT_TRUE(unexpected.empty()) << unexpected.front();

  EXPECT_EQ(coordinator().activeWorkerCallCount(), 0);
  EXPECT_TRUE(coordinator().activeASRRequestKinds().empty());
  // No shutdown reached the worker while another call was inside it.
  for (int inside : worker_->callsInsideAtShutdown()) EXPECT_EQ(inside, 0);
  // However the reports raced, the heartbeat ends with the coordinator's own state.
  const auto last = heartbeat_.reports().back();
  EXPECT_EQ(last.state, coordinator().state());
  EXPECT_EQ(last.activeASRRequestKind, std::nullopt);
  // And the coordinator still works: from whatever state it ended in, a restart serves.
  EXPECT_EQ(coordinator().restart({}, runtimeConfiguration("B")), readyHealth());
  EXPECT_EQ(anyRequest(0), "ok");
}

}  // namespace
}  // namespace murmurel
