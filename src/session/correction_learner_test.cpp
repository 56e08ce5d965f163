#include "session/correction_learner.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "base/file_system.h"
#include "base/task_pool.h"
#include "diagnostics/test_support/test_log.h"
#include "session/config_manager.h"
#include "session/test_support/text_field_fakes.h"
#include "testing/temp_home.h"

namespace murmurel {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccessibility;
using testing::FakeTextField;

TEST(CorrectionLearnerRegion, CountsUtf16UnitsAndNeverSplitsAScalar) {
  struct Case {
    const char* fieldText;  // from the insertion point on
    std::int64_t pastedUnits;
    const char* region;
  };
  const std::string fifty(50, '.');
  const Case cases[] = {
      {"", 5, ""},
      {"short", 5, "short"},
      // The slack: 50 units after the pasted text, and no more.
      {"abc", 0, "abc"},
      {"\U0001F600x", 0, "\U0001F600x"},
  };
  for (const Case& c : cases) EXPECT_EQ(CorrectionLearner::comparedRegion(c.fieldText, c.pastedUnits), c.region);

  EXPECT_EQ(CorrectionLearner::comparedRegion("hello" + fifty + "tail", 5), "hello" + fifty);
  // An emoji is two UTF-16 units: one that would end half inside the budget is left out.
  EXPECT_EQ(CorrectionLearner::comparedRegion("hello" + std::string(49, '.') + "\U0001F600", 5),
            "hello" + std::string(49, '.'));
  EXPECT_EQ(CorrectionLearner::comparedRegion("hello" + std::string(48, '.') + "\U0001F600!", 5),
            "hello" + std::string(48, '.') + "\U0001F600");
  EXPECT_EQ(CorrectionLearner::utf16Length("a\u00E9\u4E2D\U0001F600"), 5);
}

class CorrectionLearnerTest : public ::testing::Test {
 public:
  CorrectionLearnerTest() {
    store_ = std::make_unique<ConfigManager>(FileSystem::standard(), wall_, log_.logger(),
                                             ConfigManager::Options{folder_.path()});
    learning_ = std::make_unique<CorrectionLearning>(log_.logger(), TaskPool::shared(), clock_, wall_,
                                                     CorrectionLearning::Options{&accessibility_, store_.get()});
    field_ = std::make_shared<FakeTextField>("Note: we fly to paris and more", 5);
  }

  ~CorrectionLearnerTest() override { learning_.reset(); }

  // The learner of a paste of " we fly to paris" after "Note:", set up and observing.
  void startObserving() {
    learning_->start(" we fly to paris", field_, 5);
    learning_->drain();
  }

  void edit(std::string text) {
    accessibility_.edit(*field_, std::move(text));
    learning_->drain();
  }

  // Moves time on; the timers' work reaches the learner's queue through the timer
  // thread, so the test waits for what it expects to have happened.
  void advance(Clock::Duration by) {
    clock_.advance(by);
  }

  template <typename Predicate>
  bool eventually(Predicate predicate) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!predicate()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::yield();
    }
    learning_->drain();
    return true;
  }

  std::vector<std::string> stored() {
    std::vector<std::string> result;
    for (const auto& c : store_->getLearnedCorrections()) {
      result.push_back(c.incorrectForm + " -> " + c.correctForm + " " + std::string(toString(c.type)));
    }
    return result;
  }

  testing::TempDir folder_;
  testing::TestLog log_;
  ManualClock clock_;
  ManualClock wall_{std::chrono::seconds(1'800'000'000)};
  FakeAccessibility accessibility_;
  std::unique_ptr<ConfigManager> store_;
  std::unique_ptr<CorrectionLearning> learning_;
  std::shared_ptr<FakeTextField> field_;
};

TEST_F(CorrectionLearnerTest, LearnsTheEditOnceTheUserHasPausedThenStops) {
  startObserving();
  EXPECT_EQ(accessibility_.observerCount(), 1u);
  EXPECT_EQ(learning_->pendingTimerCount(), 1u);  // the time-out
  edit("Note: we fly to Paris and more");
  advance(2499ms);
  learning_->drain();
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(field_->textReadCount(), 0u);  // nothing read on a change itself
  advance(1ms);
  ASSERT_TRUE(eventually([&] { return learning_->activeCount() == 0; }));
  EXPECT_EQ(stored(), std::vector<std::string>{"paris -> Paris properNoun"});
  EXPECT_EQ(store_->getLearnedCorrections()[0].firstSeenAt, WallClock::toTimePoint(wall_.now()));
  // Read once: from the insertion point, as many characters as the pasted text's UTF-16
  // units plus the slack.
  EXPECT_EQ(field_->textReads, (std::vector<std::pair<std::int64_t, std::int64_t>>{{5, 5 + 16 + 50}}));
  EXPECT_EQ(accessibility_.observerCount(), 0u);
  EXPECT_EQ(learning_->pendingTimerCount(), 0u);

  EXPECT_EQ(log_.entries("Started observing corrections (pid=4242)").size(), 1u);
  EXPECT_EQ(log_.entries("Detected 1 correction(s)").size(), 1u);
  const auto learned = log_.entries("Learned correction detected");
  ASSERT_EQ(learned.size(), 1u);
  EXPECT_EQ(learned[0]["cmp"], "correction");
  EXPECT_EQ(learned[0]["type"], "properNoun");
  EXPECT_EQ(learned[0]["incorrect_char_count"], 5);
  EXPECT_EQ(learned[0]["correct_char_count"], 5);
  EXPECT_EQ(log_.entries("Correction observer torn down").size(), 1u);

  // Later changes and the time-out find it torn down.
  edit("Note: we fly to PARIS and more");
  advance(20s);
  learning_->drain();
  EXPECT_EQ(stored().size(), 1u);
  EXPECT_EQ(log_.entries("Correction observer torn down").size(), 1u);
}

TEST_F(CorrectionLearnerTest, EachChangeRestartsTheQuietPeriod) {
  startObserving();
  ASSERT_EQ(learning_->observations().size(), 1u);
  EXPECT_EQ(learning_->observations()[0].changes, 0u);
  EXPECT_EQ(learning_->observations()[0].quietSince, std::nullopt);
  edit("Note: we fly to Pariss and more");
  advance(1s);
  learning_->drain();
  edit("Note: we fly to Paris and more");
  const Clock::Instant secondChange = clock_.now();
  advance(2s);  // 3 s after the first change, 2 s after the second
  learning_->drain();
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(learning_->pendingTimerCount(), 2u);
  // What a test waits for before it lets the quiet period pass.
  ASSERT_EQ(learning_->observations().size(), 1u);
  EXPECT_EQ(learning_->observations()[0].changes, 2u);
  EXPECT_EQ(learning_->observations()[0].quietSince, secondChange);
  advance(500ms);
  ASSERT_TRUE(eventually([&] { return learning_->activeCount() == 0; }));
  EXPECT_EQ(stored(), std::vector<std::string>{"paris -> Paris properNoun"});
  EXPECT_TRUE(learning_->observations().empty());  // only learners still observing
}

TEST_F(CorrectionLearnerTest, TypingWithoutPauseEndsAtTheTimeOutWithoutLearning) {
  startObserving();
  for (int n = 0; n < 8; ++n) {
    edit(n % 2 == 0 ? "Note: we fly to Paris and more" : "Note: we fly to PARIS and more");
    advance(2s);
    learning_->drain();
  }
  ASSERT_TRUE(eventually([&] { return learning_->activeCount() == 0; }));
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(field_->textReadCount(), 0u);
  EXPECT_EQ(accessibility_.observerCount(), 0u);
  EXPECT_EQ(log_.entries("Correction observer torn down").size(), 1u);
}

TEST_F(CorrectionLearnerTest, EndsWithoutObservingWhenItCannotStart) {
  struct Case {
    const char* name;
    std::function<void(CorrectionLearnerTest&)> arrange;
    const char* message;
    const char* level;
  };
  const Case cases[] = {
      {"switch off", [](CorrectionLearnerTest& t) { t.store_->setCorrectionLearningEnabled(false); },
       "Correction learning disabled, skipping", "debug"},
      {"no application", [](CorrectionLearnerTest& t) { t.field_->pid = std::nullopt; },
       "No frontmost app, skipping correction observation", "warn"},
      {"no events", [](CorrectionLearnerTest& t) { t.accessibility_.observable = false; },
       "AXObserverAddNotification failed (no events)", "debug"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    store_->setCorrectionLearningEnabled(true);
    field_->pid = 4242;
    accessibility_.observable = true;
    c.arrange(*this);
    const int subscriptionsBefore = accessibility_.subscriptions.load();
    startObserving();
    EXPECT_EQ(learning_->activeCount(), 0u);
    EXPECT_EQ(learning_->pendingTimerCount(), 0u);
    EXPECT_EQ(accessibility_.subscriptions.load(), subscriptionsBefore);
    const auto entries = log_.entries(c.message);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0]["lvl"], c.level);
    EXPECT_TRUE(log_.entries("Started observing corrections (pid=4242)").empty());
  }
}

TEST_F(CorrectionLearnerTest, AFieldThatCannotBeReadOrHoldsASecretStoresNothing) {
  for (bool password : {false, true}) {
    SCOPED_TRACE(password ? "password" : "unreadable");
    field_->readable = password;
    field_->password = password;
    field_->textReads.clear();
    startObserving();
    edit("Note: we fly to Paris and more");
    advance(CorrectionLearner::kDebounce);
    ASSERT_TRUE(eventually([&] { return learning_->activeCount() == 0; }));
    EXPECT_TRUE(stored().empty());
    if (password) {
      EXPECT_TRUE(field_->textReads.empty());
    }
  }
  EXPECT_EQ(log_.entries("Failed to read AX value (0), tearing down").size(), 2u);
}

TEST_F(CorrectionLearnerTest, TextTypedAfterThePasteWithinTheSlackCounts) {
  // The user retyped the word and added a sentence behind the pasted text.
  startObserving();
  edit("Note: we fly to Paris and more, and later we drive to berlin for the weekend");
  advance(CorrectionLearner::kDebounce);
  ASSERT_TRUE(eventually([&] { return learning_->activeCount() == 0; }));
  EXPECT_EQ(stored(), std::vector<std::string>{"paris -> Paris properNoun"});
}

TEST_F(CorrectionLearnerTest, ShuttingDownEndsEveryObservation) {
  startObserving();
  learning_->start("another", std::make_shared<FakeTextField>("another", 0), 0);
  learning_->drain();
  EXPECT_EQ(learning_->activeCount(), 2u);
  EXPECT_EQ(accessibility_.observerCount(), 2u);
  learning_.reset();
  EXPECT_EQ(accessibility_.observerCount(), 0u);
  EXPECT_EQ(log_.entries("Correction observer torn down").size(), 2u);
  // Changes after the end reach nobody.
  accessibility_.edit(*field_, "Note: we fly to Paris and more");
}

}  // namespace
}  // namespace murmurel
