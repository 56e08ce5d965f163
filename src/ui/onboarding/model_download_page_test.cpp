// The model installation page over a fake of the lifecycle's published state.

#include "ui/onboarding/model_download_page.h"

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/kit/symbol_icons.h"
#include "ui/onboarding/model_progress_row.h"
#include "ui/onboarding/test_support/onboarding_fakes.h"
#include "ui/test_support/qt_widgets_application.h"

namespace murmurel {
namespace {

using State = LocalModelLifecycleState;
using Action = LocalModelLifecycleActionKind;
using Buttons = std::vector<std::string>;

// Every test builds its pages over the fixture's fake `models`. The four counters record how often
// each page callback fired, so a test can tell that a press reached its action.
class ModelDownloadPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skips the test when a widgets application cannot be set up because another Qt application
    // already runs in this process.
    if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
  }

  std::unique_ptr<ModelDownloadPage> makePage() {
    // All four callbacks are set, including checkForUpdates, so the page may show "Check for
    // Updates". Each press only increments its counter.
    return std::make_unique<ModelDownloadPage>(
        models, ModelDownloadPage::Actions{[this] { ++completions; }, [this] { ++quits; }, [this] { ++storage; },
                                           [this] { ++updates; }});
  }

  // The action area's buttons on screen, in their order.
  static Buttons actionArea(ModelDownloadPage& page) {
    // Reads only the four known buttons, in a fixed order. isVisibleTo(&page) asks whether a
    // button would show inside the page, whatever the state of its window.
    Buttons names;
    for (QPushButton* button : {page.modelActionButton(), page.continueButton(), page.quitButton(),
                                page.storageButton()}) {
      if (button->isVisibleTo(&page)) names.push_back(button->accessibleName().toStdString());
    }
    return names;
  }

  testing::FakeModelSetup models;
  int completions = 0;
  int quits = 0;
  int storage = 0;
  int updates = 0;
};

// Each case builds a fresh page and checks the action area twice: while the check started by show
// runs, and after it finishes. For needsInstall the area is empty while running and then shows
// "Install Local Models"; for ready, "Continue" stays throughout.
TEST_F(ModelDownloadPageTest, TheActionAreaFollowsTheLifecycleStateAndWhetherSomethingRuns) {
  struct Case {
    State state;
    std::optional<Action> action;
    Buttons idle;     // after the appear check finished
    Buttons running;  // while it runs
    bool recoveryNote;
  };
  const std::vector<Case> cases = {
      {State::checking, std::nullopt, {"Install Local Models"}, {}, false},
      {State::needsInstall, Action::install, {"Install Local Models"}, {}, false},
      {State::needsRepair, Action::repair, {"Repair Local Models"}, {}, false},
      {State::repairing, Action::resume, {"Resume Model Setup"}, {}, false},
      {State::ready, std::nullopt, {"Continue"}, {"Continue"}, false},
      {State::degraded, Action::repair, {"Repair Local Models", "Continue"}, {"Repair Local Models", "Continue"}, false},
      {State::needsRelaunch, Action::relaunch, {"Quit App"}, {"Quit App"}, false},
      {State::blocked, Action::recoverStorage,
       {"Set Aside and Re-download Models", "Show Storage Location"},
       {"Set Aside and Re-download Models", "Show Storage Location"}, true},
      {State::blocked, Action::retry, {"Try Again", "Show Storage Location"}, {"Try Again", "Show Storage Location"},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(toString(c.state)));
    models.state = c.state;
    models.action = c.action;
    auto page = makePage();
    // Showing the page must start exactly one check on the fake, and that check counts as a
    // running task.
    page->show();  // the appear check starts
    ASSERT_EQ(models.pendingChecks.size(), 1u);
    EXPECT_TRUE(page->isRunning());
    EXPECT_EQ(actionArea(*page), c.running);
    // Checked in every case, including states where the button is hidden while the check runs.
    EXPECT_FALSE(page->modelActionButton()->isEnabled()) << "disabled while running";
    models.finishChecks();
    EXPECT_FALSE(page->isRunning());
    EXPECT_EQ(actionArea(*page), c.idle);
    // The button is enabled only when the lifecycle offers an action. In the checking case the
    // title "Install Local Models" shows, but the button is disabled.
    EXPECT_EQ(page->modelActionButton()->isEnabled(), c.action.has_value());
    EXPECT_EQ(page->recoveryNote()->isVisibleTo(page.get()), c.recoveryNote);
    if (c.recoveryNote) {
      EXPECT_TRUE(page->recoveryNote()->text().startsWith(QStringLiteral("Murmurel will set")));
    }
  }
}

// The attempted flag matters only when no action is given: nullopt gives "Install Local Models"
// before an attempt and "Repair Local Models" after one. A given action keeps its own title, so
// install stays "Install Local Models" even after an attempt.
TEST_F(ModelDownloadPageTest, TheActionTitleFollowsThePrimaryAction) {
  struct Case {
    std::optional<Action> action;
    bool attempted;
    std::string title;
  };
  const std::vector<Case> cases = {
      {Action::install, false, "Install Local Models"},
      {Action::repair, false, "Repair Local Models"},
      {Action::resume, false, "Resume Model Setup"},
      {Action::retry, false, "Try Again"},
      {Action::recoverStorage, false, "Set Aside and Re-download Models"},
      {Action::relaunch, false, "Quit and Reopen"},
      {Action::install, true, "Install Local Models"},
      {std::nullopt, false, "Install Local Models"},
      {std::nullopt, true, "Repair Local Models"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ModelDownloadPage::actionTitle(c.action, c.attempted), c.title);
  }
}

// A press disables the button, so a second click does not run the action again. An install that
// ends in a state with no action leaves a disabled "Repair Local Models".
TEST_F(ModelDownloadPageTest, TheActionRunsOnceAndAnActionlessStateAfterwardsOffersARepair) {
  models.state = State::needsInstall;
  models.action = Action::install;
  auto page = makePage();
  page->show();
  models.finishChecks();
  ASSERT_EQ(actionArea(*page), Buttons{"Install Local Models"});
  ASSERT_TRUE(page->modelActionButton()->isEnabled());

  page->modelActionButton()->click();
  page->modelActionButton()->click();  // disabled now: nothing
  EXPECT_EQ(models.actionCount, 1);
  EXPECT_EQ(actionArea(*page), Buttons{});  // the area empties while it runs

  // The install fails in a way that leaves no action to offer.
  models.publish([](testing::FakeModelSetup& m) {
    m.state = State::needsRepair;
    m.action = std::nullopt;
    m.llm = ModelDownloadPhase::failed("The download was interrupted");
  });
  models.finishActions();
  EXPECT_TRUE(page->installAttempted());
  EXPECT_EQ(actionArea(*page), Buttons{"Repair Local Models"});
  EXPECT_FALSE(page->modelActionButton()->isEnabled());
  // This page offers no retry in the rows; the failure shows in red.
  EXPECT_EQ(page->polishRow()->retryButton(), nullptr);
  EXPECT_EQ(page->polishRow()->statusSymbol()->symbol(), "xmark.circle.fill");

  // After the models are ready, each press of "Continue" calls onComplete once, and the model
  // action count stays at 1.
  models.ready();
  page->continueButton()->click();
  page->continueButton()->click();
  EXPECT_EQ(completions, 2);  // once per press; the page never completes by itself
  EXPECT_EQ(models.actionCount, 1);
}

// Walks from blocked, where the storage button and "Check for Updates" show, to needsRelaunch,
// where "Quit App" shows. Each callback must fire exactly once.
TEST_F(ModelDownloadPageTest, TheButtonsOfTheBlockedAndRelaunchStatesReachTheirActions) {
  models.state = State::blocked;
  models.action = Action::recoverStorage;
  auto page = makePage();
  page->show();
  models.finishChecks();
  page->storageButton()->click();
  testing::visibleButton(*page, QStringLiteral("Check for Updates"))->click();
  models.publish([](testing::FakeModelSetup& m) {
    m.state = State::needsRelaunch;
    m.action = Action::relaunch;
  });
  page->quitButton()->click();
  EXPECT_EQ(storage, 1);
  EXPECT_EQ(updates, 1);
  EXPECT_EQ(quits, 1);
}

// The reason of a failure is shown under the rows, with what to do, and only while
// there is one. (That the longest state still fits the window is seen on the desktop,
// in the setup window's screenshots.)
TEST_F(ModelDownloadPageTest, AFailureIsExplainedUnderTheRows) {
  auto page = makePage();
  page->show();
  models.finishChecks();
  EXPECT_FALSE(page->failureNotice()->isVisibleTo(page.get()));

  // A network failure fills the notice with its advice and marks the speech row failed with the
  // lifecycle's status message.
  models.fail(State::needsRepair, Action::resume, LocalModelFailureReason::networkUnavailable);
  ASSERT_TRUE(page->failureNotice()->isVisibleTo(page.get()));
  EXPECT_EQ(page->failureText()->text().toStdString(),
            "No connection to the model server. Check that this computer is online, then try again.");
  EXPECT_EQ(page->speechRow()->phase(), ModelDownloadPhase::failed("Local models need repair."));
  EXPECT_EQ(page->modelActionButton()->text(), QStringLiteral("Resume Model Setup"));

  // A blocked store: the reason, the recovery note and two buttons.
  models.fail(State::blocked, Action::recoverStorage, LocalModelFailureReason::trustVerificationFailed);
  ASSERT_TRUE(page->failureNotice()->isVisibleTo(page.get()));
  EXPECT_TRUE(page->recoveryNote()->isVisibleTo(page.get()));
  EXPECT_EQ(page->failureText()->text().toStdString(),
            "A model file did not match its checksum: it was damaged or cut short, and is not used.");

  // The next attempt runs: nothing failed any more.
  models.publish([](testing::FakeModelSetup& m) {
    m.state = State::repairing;
    m.explanation.clear();
  });
  EXPECT_FALSE(page->failureNotice()->isVisibleTo(page.get()));
}

// The percent uses floor and the bar uses rounding, both clamped. {499, 1000} gives 49% with a bar
// at 499; {5000, 1000} gives 100% with a bar at 1000, while the byte text still reads "5 KB of 1
// KB"; {0, 0} and {-5, 1000} both give 0.
TEST_F(ModelDownloadPageTest, TheOverallLineShowsTruncatedClampedPercentagesAndTheTransferTexts) {
  struct Case {
    std::string name;
    ModelDownloadProgress progress;
    std::string percent;
    int bar;  // of 1000
    std::string transfer;
    std::optional<std::string> remaining;
  };
  // With a rate, the expected time left is (total − received) / rate: 2 MB at 100 KB/s is 20
  // seconds, and 60 MB at 200 KB/s is 300 seconds, shown as "about 5 minutes left".
  const std::vector<Case> cases = {
      {"half, no rate", {1'500'000, 3'000'000, std::nullopt}, "50%", 500, "1.5 MB of 3 MB", std::nullopt},
      {"49.9 shows 49", {499, 1000, std::nullopt}, "49%", 499, "499 bytes of 1 KB", std::nullopt},
      {"nothing to fetch yet", {0, 0, std::nullopt}, "0%", 0, "0 bytes of 0 bytes", std::nullopt},
      {"more than the total", {5000, 1000, std::nullopt}, "100%", 1000, "5 KB of 1 KB", std::nullopt},
      {"negative", {-5, 1000, std::nullopt}, "0%", 0, "-5 bytes of 1 KB", std::nullopt},
      {"with a rate", {1'000'000, 3'000'000, 100'000.0}, "33%", 333, "1 MB of 3 MB — 100 KB/s",
       "about 20 seconds left"},
      {"minutes left", {0, 60'000'000, 200'000.0}, "0%", 0, "0 bytes of 60 MB — 200 KB/s", "about 5 minutes left"},
  };
  models.state = State::repairing;
  // One page takes every case in turn, so each case exercises an update of a line that is already
  // shown.
  auto page = makePage();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    models.publish([&](testing::FakeModelSetup& m) { m.progress = c.progress; });
    OverallModelProgress& overall = *page->overallProgress();
    ASSERT_TRUE(overall.isVisibleTo(page.get()));
    EXPECT_EQ(overall.percentLabel()->text().toStdString(), c.percent);
    EXPECT_EQ(overall.bar()->value(), c.bar);
    EXPECT_EQ(overall.transferLabel()->text().toStdString(), c.transfer);
    EXPECT_EQ(overall.timeRemainingLabel()->isVisibleTo(page.get()), c.remaining.has_value());
    if (c.remaining) {
      EXPECT_EQ(overall.timeRemainingLabel()->text().toStdString(), *c.remaining);
    }
  }
  // With no progress published, the whole overall line hides.
  models.publish([](testing::FakeModelSetup& m) { m.progress = std::nullopt; });
  EXPECT_FALSE(page->overallProgress()->isVisibleTo(page.get()));
}

// One row goes through all five phases. In each phase exactly one caption line besides the name
// must be visible, the bar must show only while downloading, and the retry button only on failure.
TEST_F(ModelDownloadPageTest, ARowShowsItsPhase) {
  struct Case {
    ModelDownloadPhase phase;
    std::string symbol;
    std::string shown;  // the accessible name of the one phase line on screen
  };
  const std::vector<Case> cases = {
      {ModelDownloadPhase::notStarted(), "arrow.down.circle", "Waiting..."},
      {ModelDownloadPhase::downloading({40, 100, std::nullopt}), "arrow.down.circle", "40 bytes of 100 bytes"},
      {ModelDownloadPhase::loading(), "arrow.down.circle", "Loading..."},
      {ModelDownloadPhase::complete(), "checkmark.circle.fill", "Ready"},
      {ModelDownloadPhase::failed("Checksum mismatch"), "xmark.circle.fill", "Checksum mismatch"},
  };
  int retries = 0;
  ModelProgressRow row(QStringLiteral("Text Polish"), [&] { ++retries; });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.symbol + " " + c.shown);
    row.setPhase(c.phase);
    EXPECT_EQ(row.statusSymbol()->symbol(), c.symbol);
    std::vector<std::string> lines;
    // findChildren searches recursively, so it also finds the labels inside the loading and failed
    // lines. The name label is left out by its text.
    for (QLabel* label : row.findChildren<QLabel*>()) {
      if (label->isVisibleTo(&row) && label->text() != QStringLiteral("Text Polish")) {
        lines.push_back(label->text().toStdString());
      }
    }
    EXPECT_EQ(lines, std::vector<std::string>{c.shown});
    EXPECT_EQ(row.progressBar()->isVisibleTo(&row), c.phase.kind == ModelDownloadPhase::Kind::downloading);
    EXPECT_EQ(row.retryButton()->isVisibleTo(&row), c.phase.kind == ModelDownloadPhase::Kind::failed);
  }
  // The bar still holds 400 from the {40, 100} case, because setPhase writes the bar only while
  // downloading.
  EXPECT_EQ(row.progressBar()->value(), 400);
  // The row was given a retry callback, so the button exists, and one click calls it once.
  row.retryButton()->click();
  EXPECT_EQ(retries, 1);
}

}  // namespace
}  // namespace murmurel
