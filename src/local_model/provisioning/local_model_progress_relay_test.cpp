/*
 * Tests drive the relay with a manual executor, a manual clock, a presentation that records every
 * call into a vector, and a test log. Posted tasks run only when runPending is called. That lets a
 * test place begin and end between a publish and its delivery and then check what arrived and
 * which drop reasons were logged.
 */
#include "local_model/provisioning/local_model_progress_relay.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/test_support/test_log.h"
#include "local_model/provisioning/local_model_uuid_text.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;
using Kind = LocalModelArtifactKind;

// One recorded presentation call. A begin leaves kind, transfer and timestamp at their defaults,
// so the defaulted equality can compare begin and publish entries alike.
struct Delivered {
  std::string call;  // "begin" or "publish"
  Uuid operationID;
  Kind kind = Kind::speechRecognition;
  LocalModelArtifactTransfer transfer;
  double timestamp = 0;

  bool operator==(const Delivered&) const = default;
};

// Fills kind with the member's default value and timestamp with 0, so a recorded beginProgress
// compares equal to this value.
Delivered begun(const Uuid& id) { return {"begin", id, Kind::speechRecognition, {}, 0}; }
Delivered published(const Uuid& id, Kind kind, LocalModelArtifactTransfer transfer, double timestamp) {
  return {"publish", id, kind, transfer, timestamp};
}

class RecordingPresentation final : public LocalModelProgressPresenting {
 public:
  void beginProgress(const Uuid& operationID) override { calls.push_back(begun(operationID)); }
  void publishProgress(const Uuid& operationID, Kind kind, const LocalModelArtifactTransfer& transfer,
                       double timestamp) override {
    calls.push_back(published(operationID, kind, transfer, timestamp));
  }
  std::vector<Delivered> calls;
};

// The byte counts 1,000,000,000, 2,000,000,000 and 5 add up to 3,000,000,005. That total does not
// fit in 32 bits, so the logged total_bytes shows the sum is 64-bit.
LocalModelPinnedCatalog catalog() {
  return {{{Kind::textPolish, "r", "https://hub.test/p", 1'000'000'000, std::string(64, 'a')},
           {Kind::speechRecognition, "r", "https://hub.test/s", 2'000'000'000, std::string(64, 'b')},
           {Kind::voiceActivityDetection, "r", "https://hub.test/v", 5, std::string(64, 'c')}},
          std::string(64, 'f')};
}

class LocalModelProgressRelayTest : public ::testing::Test {
 protected:
  // The clock starts at 100 s, so a report taken before any advance is stamped 100.0.
  LocalModelProgressRelayTest() : clock_(std::chrono::seconds(100)), relay_(main_, presentation_, log_.logger(), clock_, catalog()) {}

  // Collects the reason field of each progress-ignored entry, in log order.
  std::vector<std::string> ignoredReasons() {
    std::vector<std::string> reasons;
    for (const auto& entry : log_.entries("local_model_download_progress_ignored")) {
      reasons.push_back(entry["reason"].get<std::string>());
    }
    return reasons;
  }

  ManualMainExecutor main_;
  RecordingPresentation presentation_;
  testing::TestLog log_;
  ManualClock clock_;
  LocalModelProgressRelay relay_;
  const Uuid first_ = Uuid::random();
  const Uuid second_ = Uuid::random();
};

TEST_F(LocalModelProgressRelayTest, ReportsOfTheActiveOperationReachTheMainThreadStampedWhenTaken) {
  relay_.begin(first_);
  // Publishing from another thread, joined before the clock moves, checks that publish works off
  // the main thread and gets stamped 100.0.
  std::thread transfer([&] { relay_.publish(Kind::voiceActivityDetection, {5, 5}); });
  transfer.join();
  clock_.advance(1500ms);
  relay_.publish(Kind::speechRecognition, {10, 2'000'000'000});
  clock_.advance(10s);  // delivery later does not change the stamps
  // beginProgress is called directly, so it is recorded at once. The two reports stay queued until
  // runPending, which returns 2.
  EXPECT_EQ(presentation_.calls.size(), 1u);
  EXPECT_EQ(main_.runPending(), 2u);

  EXPECT_EQ(presentation_.calls,
            (std::vector<Delivered>{begun(first_),
                                    published(first_, Kind::voiceActivityDetection, {5, 5}, 100.0),
                                    published(first_, Kind::speechRecognition, {10, 2'000'000'000}, 101.5)}));
  const auto started = log_.entries("local_model_download_progress_started");
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0]["operation_id"], lowercaseUuidText(first_));
  EXPECT_EQ(started[0]["total_bytes"], 3'000'000'005);
  EXPECT_EQ(ignoredReasons(), std::vector<std::string>{});
}

// Report 1 is dropped at once with no task queued. Report 2 is queued under the first operation
// and then ended. Report 3 is queued under the first operation and then replaced by the second.
// Only report 4 is delivered.
TEST_F(LocalModelProgressRelayTest, ReportsWithoutTheirOperationAreDropped) {
  // No operation yet: dropped at once, nothing queued.
  relay_.publish(Kind::textPolish, {1, 1'000'000'000});
  EXPECT_EQ(main_.pendingCount(), 0u);

  // Taken while active, delivered after the end.
  relay_.begin(first_);
  relay_.publish(Kind::textPolish, {2, 1'000'000'000});
  relay_.end(first_);
  // Taken for the first operation, delivered after a second began.
  relay_.begin(first_);
  relay_.publish(Kind::textPolish, {3, 1'000'000'000});
  relay_.begin(second_);
  relay_.publish(Kind::textPolish, {4, 1'000'000'000});
  main_.runPending();

  EXPECT_EQ(presentation_.calls,
            (std::vector<Delivered>{begun(first_),
                                    begun(first_),
                                    begun(second_),
                                    published(second_, Kind::textPolish, {4, 1'000'000'000}, 100.0)}));
  // The immediate drop is logged when it happens. The two delivery-time drops follow in queue
  // order.
  EXPECT_EQ(ignoredReasons(),
            (std::vector<std::string>{"no_active_operation", "operation_superseded", "operation_superseded"}));
  // textPolish's kind key appears in the log as "polish".
  EXPECT_EQ(log_.entries("local_model_download_progress_ignored")[0]["kind"], "polish");
}

// end(second_) is ignored while first_ is active. The first end(first_) clears it. The repeat
// finds nothing active. The publish that follows is then dropped with no_active_operation.
TEST_F(LocalModelProgressRelayTest, EndingAnotherOperationLeavesTheActiveOneInPlace) {
  relay_.begin(first_);
  relay_.end(second_);
  relay_.end(first_);
  relay_.end(first_);
  relay_.publish(Kind::speechRecognition, {1, 2});
  main_.runPending();

  const auto ignored = log_.entries("local_model_download_progress_end_ignored");
  ASSERT_EQ(ignored.size(), 2u);
  EXPECT_EQ(ignored[0]["operation_id"], lowercaseUuidText(second_));
  EXPECT_EQ(ignored[0]["reason"], "operation_not_active");
  EXPECT_EQ(ignored[1]["operation_id"], lowercaseUuidText(first_));
  const auto finished = log_.entries("local_model_download_progress_finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["operation_id"], lowercaseUuidText(first_));
  EXPECT_EQ(ignoredReasons(), std::vector<std::string>{"no_active_operation"});
}

// Ties the logged total to the byte counts of the production pins, so changing a shipped pin's
// size changes the expected figure.
TEST(LocalModelProgressRelayShippedPins, TheStartEntryCountsEveryShippedModel) {
  ManualMainExecutor main;
  RecordingPresentation presentation;
  testing::TestLog log;
  ManualClock clock;
  LocalModelProgressRelay relay(main, presentation, log.logger(), clock, LocalModelPinnedCatalog::production());
  relay.begin(Uuid::random());
  EXPECT_EQ(log.entries("local_model_download_progress_started").at(0)["total_bytes"], 3'163'074'005);
}

TEST(LocalModelProgressRelayLifetime, ReportsQueuedWhenTheRelayGoesDoNothing) {
  ManualMainExecutor main;
  RecordingPresentation presentation;
  testing::TestLog log;
  ManualClock clock;
  {
    LocalModelProgressRelay relay(main, presentation, log.logger(), clock, catalog());
    relay.begin(Uuid::random());
    relay.publish(Kind::textPolish, {1, 2});
  }
  // The queued task still runs, giving a count of 1, but it finds Shared gone. Only the begin
  // reaches the presentation.
  EXPECT_EQ(main.runPending(), 1u);
  EXPECT_EQ(presentation.calls.size(), 1u);
}

}  // namespace
}  // namespace murmurel
