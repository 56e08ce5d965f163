/*
 * Tests for the tray window. The pure rules of the model (title, hint, indicator style, download
 * percent, entry label) and submenu placement are checked through tables of cases. The StatusMenu
 * widget is then driven through a fake source. The fixture builds and shows the menu on first use,
 * and change() edits the source's state and calls the observer the menu registered, as the
 * application does. Widgets are looked up by accessible name and visibility, so each check sees
 * only what is on screen, and screenshots are saved at the notable states.
 */
#include "ui/status_menu/status_menu.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QCursor>
#include <QEnterEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/task_pool.h"
#include "local_model/lifecycle/local_model_lifecycle_presentation.h"
#include "ui/kit/design.h"
#include "ui/onboarding/test_support/onboarding_fakes.h"
#include "ui/status_menu/menu_button.h"
#include "ui/status_menu/simple_permission_status_view.h"
#include "ui/status_menu/status_menu_model.h"
#include "ui/status_menu/test_support/status_menu_fakes.h"
#include "ui/test_support/qt_test_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

using Kind = DictationState::Kind;
using Lifecycle = LocalModelLifecycleState;

// While the lifecycle is ready, the dictation state supplies the words, including an error's or
// notReady's own message. Any other lifecycle shows statusMessage, even during a recording.
TEST(StatusMenuTitle, FollowsTheLifecycleThenTheDictation) {
  struct Case {
    Lifecycle lifecycle;
    DictationState state;
    std::string title;
  };
  for (const Case& c : std::vector<Case>{
           {Lifecycle::ready, DictationState::idle(), "Ready to go"},
           {Lifecycle::ready, DictationState::recording(), "Recording..."},
           {Lifecycle::ready, DictationState::processing(), "Processing..."},
           {Lifecycle::ready, DictationState::error("Couldn't hear you"), "Couldn't hear you"},
           {Lifecycle::ready, DictationState::notReady("Local models need attention"), "Local models need attention"},
           {Lifecycle::needsInstall, DictationState::idle(), "the lifecycle says"},
           {Lifecycle::repairing, DictationState::recording(), "the lifecycle says"},
       }) {
    StatusMenuState s;
    s.lifecycle = c.lifecycle;
    s.state = c.state;
    s.statusMessage = "the lifecycle says";
    // describe names the failing case's state in the message.
    EXPECT_EQ(statusTitle(s), c.title) << describe(c.state);
  }
}

// A hint appears only for a ready lifecycle, an idle dictation and a non-empty key. A combination
// such as "Ctrl+Alt" is used exactly as given.
TEST(StatusMenuHint, NamesTheHoldKeyOnlyWhileReadyToGo) {
  struct Case {
    Lifecycle lifecycle;
    DictationState state;
    std::string key;
    std::string hint;
  };
  for (const Case& c : std::vector<Case>{
           {Lifecycle::ready, DictationState::idle(), "Ctrl", "Hold Ctrl to record, release to transcribe"},
           {Lifecycle::ready, DictationState::idle(), "Ctrl+Alt", "Hold Ctrl+Alt to record, release to transcribe"},
           {Lifecycle::ready, DictationState::idle(), "", ""},
           {Lifecycle::ready, DictationState::recording(), "Ctrl", ""},
           {Lifecycle::ready, DictationState::error("Couldn't hear you"), "Ctrl", ""},
           {Lifecycle::needsInstall, DictationState::idle(), "Ctrl", ""},
       }) {
    StatusMenuState s;
    s.lifecycle = c.lifecycle;
    s.state = c.state;
    s.holdKeyName = c.key;
    EXPECT_EQ(statusHint(s), c.hint) << describe(c.state) << " " << c.key;
  }
}

// Area is 1280x1000 and the menu 200x150. A window ending at x=1080 still fits the menu on its
// right (1080+200=1280). A window ending at 1280 puts it on the left at 1020-200=820. A top of 900
// would end at 1050, so it moves up to 1000-150=850. A window 0..1200 has room on neither side
// (1400>1280, -200<0), so x is held at the screen's edge, 0.
TEST(StatusMenuSubmenu, OpensBesideItsWindowOnTheSideWithRoom) {
  const QRect area(0, 0, 1280, 1000);
  const QSize menu(200, 150);
  struct Case {
    const char* name;
    QRect window;
    int top;
    QPoint at;
  };
  const std::vector<Case> cases = {
      {"room on the right", QRect(100, 100, 260, 300), 140, QPoint(360, 140)},
      {"exactly room on the right", QRect(820, 100, 260, 300), 140, QPoint(1080, 140)},
      {"at the right edge: on the left", QRect(1020, 676, 260, 300), 716, QPoint(820, 716)},
      {"near the bottom: moved up", QRect(1020, 690, 260, 300), 900, QPoint(820, 850)},
      {"no room either side: on the screen", QRect(0, 0, 1200, 300), 40, QPoint(0, 40)},
  };
  for (const Case& c : cases) EXPECT_EQ(submenuPosition(c.window, c.top, menu, area), c.at) << c.name;
}

// notReady is drawn like processing. Only the idle dot has no symbol name and keeps the 12x12
// frame.
TEST(StatusMenuIndicator, DrawsEachStateInItsFrameAndColour) {
  using D = StatusIndicatorStyle::Drawing;
  using T = StatusIndicatorStyle::Tone;
  struct Case {
    DictationState state;
    StatusIndicatorStyle style;
  };
  for (const Case& c : std::vector<Case>{
           {DictationState::idle(), {D::glowingDot, {}, 12, 12, T::ready}},
           {DictationState::recording(), {D::symbol, "waveform", 24, 20, T::recording}},
           {DictationState::processing(), {D::symbol, "circle.dotted", 18, 18, T::processing}},
           {DictationState::notReady("x"), {D::symbol, "circle.dotted", 18, 18, T::processing}},
           {DictationState::error("x"), {D::symbol, "exclamationmark.triangle", 18, 18, T::error}},
       }) {
    EXPECT_EQ(statusIndicatorStyle(c.state), c.style) << describe(c.state);
  }
}

// The percent is truncated, not rounded: 999/1000 is 0.999 and shows "99%". A zero total gives 0
// even with 5 bytes received. 7/5 clamps to 1 and -4/5 to 0. Two INT64_MAX values still give
// exactly 1.
TEST(StatusMenuDownload, FractionAndPercentAreClampedAndTruncated) {
  struct Case {
    std::int64_t received;
    std::int64_t total;
    double fraction;
    const char* percent;
  };
  for (const Case& c : std::vector<Case>{{1, 3, 1.0 / 3, "33%"},
                                         {0, 0, 0, "0%"},
                                         {5, 0, 0, "0%"},
                                         {7, 5, 1, "100%"},
                                         {-4, 5, 0, "0%"},
                                         {999, 1000, 0.999, "99%"},
                                         {INT64_MAX, INT64_MAX, 1, "100%"}}) {
    const double fraction = downloadFraction({c.received, c.total, std::nullopt});
    EXPECT_DOUBLE_EQ(fraction, c.fraction) << c.received << "/" << c.total;
    EXPECT_EQ(downloadPercentText(fraction), c.percent) << c.received << "/" << c.total;
  }
}

// Counting is by user-perceived character. The family is five code points (three people joined by
// two ZWJ), the accented e is three, and a flag is two regional indicators, yet each counts once.
// So 50 accented e's stay whole, while 51 families or flags are cut to 50 plus "...". "\r\n"
// becomes a single space, and the trailing bell a trailing space.
TEST(StatusMenuEntryLabel, CutsAfterFiftyUserPerceivedCharacters) {
  auto repeat = [](const std::string& character, int times) {
    std::string text;
    for (int n = 0; n < times; ++n) text += character;
    return text;
  };
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";  // one character, three people
  const std::string accented = "e\u0301\u0323";                            // e with two combining marks
  const std::string flag = "\U0001F1E9\U0001F1EA";                          // one flag, two regional indicators
  struct Case {
    const char* name;
    std::string text;
    std::string label;
  };
  for (const Case& c : std::vector<Case>{
           {"50 letters whole", repeat("a", 50), repeat("a", 50)},
           {"51 letters cut", repeat("a", 51), repeat("a", 50) + "..."},
           {"ZWJ sequences", repeat(family, 51), repeat(family, 50) + "..."},
           {"combining marks", repeat(accented, 50), repeat(accented, 50)},
           {"flags", repeat(flag, 51), repeat(flag, 50) + "..."},
           {"control characters on one line", "one\ntwo\tthree\r\nfour\x07", "one two three four "},
           {"empty", "", ""},
       }) {
    EXPECT_EQ(recentEntryLabel(c.text), c.label) << c.name;
  }
  // A megabyte of text gives a short label.
  EXPECT_EQ(recentEntryLabel(std::string(1 << 20, 'x')), std::string(50, 'x') + "...");
}

// Each entry gets a fresh random id, so entries with equal text remain distinct.
HistoryEntry entry(std::string text) {
  HistoryEntry e;
  e.id = Uuid::random();
  e.text = std::move(text);
  return e;
}

// findChildren searches every descendant, not only direct children. Widgets of the other form
// exist but are hidden, and isVisibleTo skips them, so nullptr here means "not shown". The first
// match wins.
template <typename T = QWidget>
T* findVisibleNamed(QWidget& root, const QString& name) {
  for (QWidget* child : root.findChildren<QWidget*>()) {
    T* control = qobject_cast<T*>(child);
    if (control != nullptr && control->accessibleName() == name && control->isVisibleTo(&root)) return control;
  }
  return nullptr;
}

// A separator shows as "---" and a disabled action gains " (off)", so one vector comparison checks
// labels, order and enablement together.
std::vector<std::string> actionTexts(QMenu& menu) {
  std::vector<std::string> texts;
  for (QAction* action : menu.actions()) {
    texts.push_back(action->isSeparator() ? "---" : action->text().toStdString() + (action->isEnabled() ? "" : " (off)"));
  }
  return texts;
}

class StatusMenuTest : public ::testing::Test {
 protected:
  // The default is the ready form: both permissions and a ready lifecycle. Each action only
  // appends its name to calls, so tests check which button fired and in what order. The setup
  // action keeps its done callback, leaving the test to decide when setup finishes.
  // setPermissionFlags writes into the fake's state, so the next read of the state sees the new
  // flags.
  void SetUp() override {
    testing::ensureOffscreenQtApplication();
    source.current.hasMicrophonePermission = true;
    source.current.hasAccessibilityPermission = true;
    source.current.lifecycle = Lifecycle::ready;
    actions.openModelRepair = [this] { calls.push_back("repair"); };
    actions.openIssueReport = [this] { calls.push_back("report"); };
    actions.openSettings = [this] { calls.push_back("settings"); };
    actions.checkForUpdates = [this] { calls.push_back("updates"); };
    actions.quit = [this] { calls.push_back("quit"); };
    actions.openPermissionsSetup = [this](std::function<void()> done) {
      calls.push_back("setup");
      setupDone = std::move(done);
    };
    actions.setPermissionFlags = [this](bool mic, bool ax) {
      source.current.hasMicrophonePermission = mic;
      source.current.hasAccessibilityPermission = ax;
    };
  }

  // Built lazily, so a test can set the source and checker first, as the setup-view tests do.
  // After showing, the fake answers any pending list request, so the menu starts with its recent
  // list filled.
  StatusMenu& menu() {
    if (!menu_) {
      menu_ = std::make_unique<StatusMenu>(source, permissions, actions);
      menu_->show();
      source.answer();
    }
    return *menu_;
  }
  // Changes what the session shows and tells the menu, as the application does.
  void change(const std::function<void(StatusMenuState&)>& edit) {
    menu();
    edit(source.current);
    ASSERT_TRUE(source.observer);
    source.observer();
  }
  // Dereferences directly, so it is only for states where the title label is shown.
  QString title() { return findVisibleNamed<QLabel>(menu(), "Status title")->text(); }

  testing::TestLog log;
  testing::FakePermissionChecker checker;
  ManualClock clock;
  ManualMainExecutor main;
  TimerQueue timers{TaskPool::shared(), clock, "com.murmurel.test.status-menu"};
  // Built from checker, main and timers, so those members must stay declared before it.
  PermissionManager permissions{log.logger(), {&checker, &main, &timers, "/usr/bin/murmurel"}};
  testing::FakeStatusMenuSource source;
  StatusMenuActions actions;
  std::vector<std::string> calls;
  std::function<void()> setupDone;
  // Declared last, so it is destroyed first, before the source, permissions and actions the menu
  // refers to.
  std::unique_ptr<StatusMenu> menu_;
};

// All cases run in one menu in turn, so each also checks the switch from the previous lifecycle,
// ending with the return to ready.
TEST_F(StatusMenuTest, TheRepairButtonIsOfferedOnlyWhereARepairCanStart) {
  struct Case {
    Lifecycle lifecycle;
    bool offered;
  };
  for (const Case& c : std::vector<Case>{{Lifecycle::checking, false},
                                         {Lifecycle::repairing, false},
                                         {Lifecycle::needsInstall, true},
                                         {Lifecycle::needsRepair, true},
                                         {Lifecycle::degraded, true},
                                         {Lifecycle::needsRelaunch, true},
                                         {Lifecycle::blocked, true},
                                         {Lifecycle::ready, false}}) {
    change([&](StatusMenuState& s) {
      s.lifecycle = c.lifecycle;
      s.statusMessage = "Models: " + std::to_string(static_cast<int>(c.lifecycle));
    });
    // nullptr whenever the button is hidden, per findVisibleNamed.
    QPushButton* repair = findVisibleNamed<QPushButton>(menu(), "Open Model Repair...");
    EXPECT_EQ(repair != nullptr, c.offered) << static_cast<int>(c.lifecycle);
    // The model rows come with the lifecycle's sentence, the indicator with the ready form.
    EXPECT_EQ(findVisibleNamed(menu(), "Speech Recognition") != nullptr, c.lifecycle != Lifecycle::ready);
    EXPECT_EQ(findVisibleNamed(menu(), "Status indicator") != nullptr, c.lifecycle == Lifecycle::ready);
    // Where offered, a click must reach openModelRepair.
    if (repair != nullptr) {
      repair->click();
      EXPECT_EQ(calls.back(), "repair");
    }
  }
}

TEST_F(StatusMenuTest, ModelRowsShowTheirProgressAndTheirFailure) {
  // 1/3 shows "33%". 10 bytes of an unknown total (0) shows "0%".
  change([](StatusMenuState& s) {
    s.lifecycle = Lifecycle::repairing;
    s.statusMessage = "Downloading models…";
    s.speechRecognitionPhase = ModelDownloadPhase::downloading({1, 3, std::nullopt});
    s.llmPhase = ModelDownloadPhase::downloading({10, 0, std::nullopt});
  });
  // Not ready, so the title is the lifecycle's sentence rather than the dictation's.
  EXPECT_EQ(title(), "Downloading models…");
  EXPECT_EQ(findVisibleNamed<QLabel>(menu(), "Speech Recognition percent")->text(), "33%");
  EXPECT_EQ(findVisibleNamed<QLabel>(menu(), "Text Polish percent")->text(), "0%");
  testing::saveScreenshot(testing::grabWidget(menu()), "tray-window-installing");

  change([](StatusMenuState& s) {
    s.lifecycle = Lifecycle::needsRepair;
    s.llmPhase = ModelDownloadPhase::failed("The polish model failed its check and was set aside.");
    s.speechRecognitionPhase = ModelDownloadPhase::downloading({7, 5, std::nullopt});
  });
  // 7/5 clamps to 100%.
  EXPECT_EQ(findVisibleNamed<QLabel>(menu(), "Speech Recognition percent")->text(), "100%");
  // A failed phase swaps its percent label for the error label.
  EXPECT_EQ(findVisibleNamed<QLabel>(menu(), "Text Polish percent"), nullptr);
  QLabel* failure = findVisibleNamed<QLabel>(menu(), "Text Polish error");
  ASSERT_NE(failure, nullptr);
  EXPECT_TRUE(failure->wordWrap()) << "shown whole, never cut";
  // The menu keeps its fixed width, so the long failure wraps onto more lines instead of widening
  // it.
  EXPECT_EQ(menu().width(), StatusMenu::kWidth);
  testing::saveScreenshot(testing::grabWidget(menu()), "tray-window-needs-repair");
}

// An offline install: the tray window says why the models need repair and what to do,
// under the rows that keep the state's text, and says nothing more once a repair runs.
TEST_F(StatusMenuTest, AFailureIsExplainedUnderTheModelRows) {
  // A retryable network failure during acquisition. The presentation turns it into both the title
  // and the explanation, so the two are checked together.
  LocalModelLifecycleSnapshot offline;
  offline.state = Lifecycle::needsRepair;
  offline.failure = LocalModelLifecycleFailure{LocalModelFailureComponent::acquisition,
                                               LocalModelFailureDisposition::retryable,
                                               LocalModelFailureReason::networkUnavailable,
                                               std::nullopt,
                                               std::nullopt,
                                               std::nullopt};
  change([&](StatusMenuState& s) {
    s.lifecycle = offline.state;
    s.statusMessage = LocalModelLifecyclePresentation::statusMessage(offline);
    s.failureExplanation = LocalModelLifecyclePresentation::failureExplanation(offline);
    s.speechRecognitionPhase = s.llmPhase = ModelDownloadPhase::failed(s.statusMessage);
  });
  EXPECT_EQ(title(), "Local models need repair.");
  QLabel* explanation = findVisibleNamed<QLabel>(menu(), "Why the models need you");
  ASSERT_NE(explanation, nullptr);
  EXPECT_EQ(explanation->text(),
            "No connection to the model server. Check that this computer is online, then try again.");
  EXPECT_TRUE(explanation->wordWrap());
  // Layout is applied only once events run, so heights are read after this.
  QApplication::processEvents();
  // The label must have at least the height its wrapped text needs at its width.
  EXPECT_GE(explanation->height(), explanation->heightForWidth(explanation->width())) << "its lines are cut";
  EXPECT_NE(findVisibleNamed<QPushButton>(menu(), "Open Model Repair..."), nullptr);
  testing::saveScreenshot(testing::grabWidget(menu()), "tray-window-offline");

  change([](StatusMenuState& s) {
    s.lifecycle = Lifecycle::repairing;
    // With a repair running and the explanation cleared, its label must leave the screen.
    s.failureExplanation.clear();
  });
  EXPECT_EQ(findVisibleNamed<QLabel>(menu(), "Why the models need you"), nullptr);
}

// A first launch without a network: the setup is not finished, so the tray window shows
// "Setup Required" with both permissions granted; it says that the models are what it
// waits on, and why, and says nothing of them once a repair runs.
TEST_F(StatusMenuTest, TheSetupViewSaysWhyTheModelsNeedTheUser) {
  // The checker grants everything, but the source's state lacks accessibility, and that flag alone
  // keeps the setup view up.
  checker.grantAll();
  source.current.hasAccessibilityPermission = false;
  ASSERT_TRUE(menu().showsSetupIncomplete());
  SimplePermissionStatusView& view = menu().setupIncompleteView();
  // Lifecycle still ready, so there is no model notice.
  EXPECT_FALSE(view.modelNotice()->isVisibleTo(&menu()));
  LocalModelLifecycleSnapshot offline;
  offline.state = Lifecycle::needsRepair;
  offline.failure = LocalModelLifecycleFailure{LocalModelFailureComponent::acquisition,
                                               LocalModelFailureDisposition::retryable,
                                               LocalModelFailureReason::networkUnavailable,
                                               std::nullopt,
                                               std::nullopt,
                                               std::nullopt};
  change([&](StatusMenuState& s) {
    s.lifecycle = offline.state;
    s.statusMessage = LocalModelLifecyclePresentation::statusMessage(offline);
    s.failureExplanation = LocalModelLifecyclePresentation::failureExplanation(offline);
  });
  ASSERT_TRUE(view.modelNotice()->isVisibleTo(&menu()));
  // The notice is the title sentence, then the explanation on its own line.
  EXPECT_EQ(view.modelNoticeText()->text(),
            "Local models need repair.\nNo connection to the model server. Check that this computer is online, then "
            "try again.");
  QApplication::processEvents();
  EXPECT_GE(view.modelNoticeText()->height(), view.modelNoticeText()->heightForWidth(view.modelNoticeText()->width()))
      << "its lines are cut";
  testing::saveScreenshot(testing::grabWidget(menu()), "tray-window-setup-incomplete-offline");

  change([](StatusMenuState& s) {
    s.lifecycle = Lifecycle::repairing;
    s.statusMessage = "Preparing local models\u2026";
    s.failureExplanation.clear();
  });
  // Once repairing with no explanation, the notice is hidden again.
  EXPECT_FALSE(view.modelNotice()->isVisibleTo(&menu()));
}

TEST_F(StatusMenuTest, RecentTranscriptionsListTheNewestFiveAndCopyTheWholeText) {
  // With no history: a disabled placeholder and the history item, with no separator between them.
  EXPECT_EQ(actionTexts(menu().recentTranscriptionsMenu()),
            (std::vector<std::string>{"No recent transcriptions (off)", "View All History..."}));

  const std::string longText = std::string(51, 'b');
  // Pushed 7 down to 1 and then reversed, so "entry 1", the 51-character text, comes first.
  for (int n = 7; n >= 1; --n) source.history.push_back(entry(n == 1 ? longText : "entry " + std::to_string(n)));
  std::reverse(source.history.begin(), source.history.end());  // newest first
  change([](StatusMenuState& s) { s.lastTranscription = "the newest"; });
  // One load came from opening the menu, the second from the new lastTranscription.
  EXPECT_EQ(source.loads, 2) << "a new dictation loads the list again";
  source.answer();
  // Only five are listed, dropping entries 6 and 7. The long text is cut to 50 plus "...", and a
  // separator precedes "View All History...".
  EXPECT_EQ(actionTexts(menu().recentTranscriptionsMenu()),
            (std::vector<std::string>{std::string(50, 'b') + "...", "entry 2", "entry 3", "entry 4", "entry 5", "---",
                                      "View All History..."}));

  // Other changes leave the list alone.
  change([](StatusMenuState& s) { s.state = DictationState::recording(); });
  // A dictation state change does not reload the list.
  EXPECT_EQ(source.loads, 2);

  menu().recentTranscriptionsMenu().actions().front()->trigger();
  // The clipboard gets the whole 51 characters, not the label.
  EXPECT_EQ(QGuiApplication::clipboard()->text().toStdString(), longText);
  menu().recentTranscriptionsMenu().actions().back()->trigger();
  // "View All History..." goes to openSettings.
  EXPECT_EQ(calls.back(), "settings");
  change([](StatusMenuState& s) { s.state = DictationState::idle(); });
  testing::saveScreenshot(testing::grabWidget(menu()), "tray-window-ready");
  // adjustSize gives the hidden submenu the size of its items before it is grabbed.
  menu().recentTranscriptionsMenu().adjustSize();
  testing::saveScreenshot(testing::grabWidget(menu().recentTranscriptionsMenu()), "tray-window-recent-transcriptions");
}

TEST_F(StatusMenuTest, ReadyToGoNamesTheHoldKeyAsTheSettingsHaveItEachTimeTheMenuOpens) {
  source.current.holdKeyName = "Ctrl";
  // "(none)" tells a hidden hint apart from an empty one.
  auto hint = [&]() -> std::string {
    auto* label = findVisibleNamed<QLabel>(menu(), "Status hint");
    return label != nullptr ? label->text().toStdString() : "(none)";
  };
  EXPECT_EQ(title(), "Ready to go");
  EXPECT_EQ(hint(), "Hold Ctrl to record, release to transcribe");
  testing::saveScreenshot(testing::grabWidget(menu()), "tray-window-ready-hold-key");
  change([](StatusMenuState& s) { s.state = DictationState::recording(); });
  EXPECT_EQ(hint(), "(none)");
  change([](StatusMenuState& s) { s.state = DictationState::idle(); });

  // The settings changed the key and told nobody: the next opening names it.
  source.current.holdKeyName = "Alt";
  // Hiding and showing again re-reads the state, so the key the settings changed is named without
  // any observer call.
  menu().hide();
  menu().show();
  EXPECT_EQ(hint(), "Hold Alt to record, release to transcribe");
  // The first opening made one load and the reopening one more.
  EXPECT_EQ(source.loads, 2) << "each opening reads the list once";
}

TEST_F(StatusMenuTest, ReportIssueAndTheRawNoticeFollowTheLastDictation) {
  // Neither appears before any dictation.
  EXPECT_EQ(findVisibleNamed(menu(), "Report Issue"), nullptr);
  EXPECT_EQ(findVisibleNamed(menu(), "Raw transcription used"), nullptr);
  change([](StatusMenuState& s) { s.lastLLMBypassed = true; });
  // The bypass flag alone is not enough: lastTranscription must be non-empty.
  EXPECT_EQ(findVisibleNamed(menu(), "Raw transcription used"), nullptr) << "no dictation yet";
  change([](StatusMenuState& s) { s.lastTranscription = "hello"; });
  EXPECT_NE(findVisibleNamed(menu(), "Raw transcription used"), nullptr);
  auto* report = findVisibleNamed<MenuButton>(menu(), "Report Issue");
  ASSERT_NE(report, nullptr);
  report->click();
  EXPECT_EQ(calls.back(), "report");
  for (const char* item : {"Settings", "Check for Updates", "Quit"}) {
    auto* button = findVisibleNamed<MenuButton>(menu(), item);
    ASSERT_NE(button, nullptr) << item;
    button->click();
  }
  // The rows fired in click order, each through its own action.
  EXPECT_EQ(calls, (std::vector<std::string>{"report", "settings", "updates", "quit"}));
}

TEST_F(StatusMenuTest, AMissingPermissionShowsTheSetupViewUntilFixSetupGrantsBoth) {
  checker.grantMicrophone();
  source.current.hasAccessibilityPermission = false;
  // The gate reads the source's flags, not the checker.
  EXPECT_TRUE(menu().showsSetupIncomplete());
  EXPECT_EQ(menu().width(), StatusMenu::kWidth);
  SimplePermissionStatusView& view = menu().setupIncompleteView();
  // The rows show the checker's answers as read when the view appeared.
  EXPECT_TRUE(view.microphoneShownGranted()) << "read when it came on screen";
  EXPECT_FALSE(view.accessibilityShownGranted());
  EXPECT_FALSE(view.showsRestartNotice());
  testing::saveScreenshot(testing::grabWidget(menu()), "tray-window-setup-incomplete");

  // Trusted, but the key listener cannot start: a restart is needed.
  checker.grantAccessibility();
  checker.tapWorks = false;
  // The view takes this check's result at once, without reopening.
  permissions.checkAccessibilityPermission();
  EXPECT_FALSE(view.accessibilityShownGranted());
  EXPECT_TRUE(view.showsRestartNotice());
  testing::saveScreenshot(testing::grabWidget(menu()), "tray-window-restart-required");

  // fixSetup goes through openPermissionsSetup. Calling the kept callback then stands for the user
  // finishing the setup.
  view.fixSetup();
  ASSERT_TRUE(setupDone);
  setupDone();
  // refresh re-reads the source's state after the setup's callback.
  menu().refresh();
  EXPECT_TRUE(menu().showsSetupIncomplete()) << "the tap still fails";

  checker.tapWorks = true;
  permissions.checkAccessibilityPermission();
  view.fixSetup();
  setupDone();
  menu().refresh();
  EXPECT_FALSE(menu().showsSetupIncomplete());
  // No load happened while the setup view was up; the single load came when the ready content
  // appeared.
  EXPECT_EQ(source.loads, 1) << "the ready content loads its list when it comes on screen";
}

// "Fix Setup" is a plain push button beside the setup view's rows, and "Open Model
// Repair..." one among the ready content's: the rows that learn where the pointer is
// must be the menu's rows alone. A lookup that took the buttons for rows wrote a row's
// highlight past the end of the button, and the heap broke at quit.
TEST_F(StatusMenuTest, OnlyTheRowsFollowThePointerNeverThePushButtonsBesideThem) {
  // Only MenuButton rows are collected, so push buttons such as "Fix Setup" never appear here.
  auto names = [](QWidget& root) {
    std::vector<std::string> found;
    for (MenuButton* row : root.findChildren<MenuButton*>()) found.push_back(row->accessibleName().toStdString());
    return found;
  };
  // The real cursor is moved as well, since the menu sets its rows' highlight from the pointer's
  // position.
  auto enter = [](MenuButton& row) {
    QCursor::setPos(row.mapToGlobal(row.rect().center()));
    QEnterEvent event(QPointF(5, 5), QPointF(5, 5), row.mapToGlobal(QPointF(5, 5)));
    QApplication::sendEvent(&row, &event);
  };

  checker.grantMicrophone();
  source.current.hasAccessibilityPermission = false;
  ASSERT_TRUE(menu().showsSetupIncomplete());
  SimplePermissionStatusView& view = menu().setupIncompleteView();
  ASSERT_NE(findVisibleNamed<QPushButton>(view, "Fix Setup"), nullptr);
  // Exactly two rows. "Fix Setup" sits beside them but is no row.
  EXPECT_EQ(names(view), (std::vector<std::string>{"Check for Updates", "Quit"}));
  MenuButton* updates = findVisibleNamed<MenuButton>(view, "Check for Updates");
  MenuButton* quit = findVisibleNamed<MenuButton>(view, "Quit");
  ASSERT_TRUE(updates && quit);
  enter(*updates);
  EXPECT_TRUE(updates->isHovered());
  // The pointer moved on without "Check for Updates" hearing it leave.
  enter(*quit);
  EXPECT_TRUE(quit->isHovered());
  EXPECT_FALSE(updates->isHovered()) << "two rows highlighted at once";

  // The ready content while the models need repair: closing the submenu sets the rows
  // by the pointer again.
  source.current.hasAccessibilityPermission = true;
  // Back to the ready form, with needsRepair so a push button sits among the rows.
  checker.grantAll();
  change([](StatusMenuState& s) {
    s.lifecycle = Lifecycle::needsRepair;
    s.statusMessage = "Local models need repair.";
  });
  ASSERT_FALSE(menu().showsSetupIncomplete());
  ASSERT_NE(findVisibleNamed<QPushButton>(menu(), "Open Model Repair..."), nullptr);
  MenuButton* recent = findVisibleNamed<MenuButton>(menu(), "Recent Transcriptions");
  ASSERT_NE(recent, nullptr);
  enter(*recent);
  // Clicking the row opens the submenu.
  recent->click();
  ASSERT_TRUE(menu().recentTranscriptionsMenu().isVisible());
  // With the cursor over the submenu as it closes, the row beneath must not be highlighted.
  QCursor::setPos(menu().recentTranscriptionsMenu().geometry().center());
  menu().recentTranscriptionsMenu().hide();
  EXPECT_FALSE(recent->isHovered()) << "the pointer is over the submenu";
}

TEST(MenuButton, PressedWinsOverHoveredAndTheWholeRowClicks) {
  testing::ensureOffscreenQtApplication();
  // The last argument true makes the row destructive, as the final check shows.
  MenuButton quit("power", "Quit", "Ctrl+Q", true);
  quit.resize(260, quit.sizeHint().height());
  quit.show();
  int clicks = 0;
  QObject::connect(&quit, &QAbstractButton::clicked, [&] { ++clicks; });
  // Transparent at rest, then hover colour after an enter event, then pressed colour while down
  // even though still hovered.
  EXPECT_EQ(quit.backgroundColor(), QColor(Qt::transparent));
  QEnterEvent enter(QPointF(5, 5), QPointF(5, 5), QPointF(5, 5));
  QApplication::sendEvent(&quit, &enter);
  EXPECT_EQ(quit.backgroundColor(), Design::Color::hoverBackground());
  quit.setDown(true);
  EXPECT_EQ(quit.backgroundColor(), Design::Color::pressedBackground());
  quit.setDown(false);
  // Far right of the title, in the row's empty part.
  QMouseEvent press(QEvent::MouseButtonPress, QPointF(200, 5), QPointF(200, 5), Qt::LeftButton, Qt::LeftButton,
                    Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, QPointF(200, 5), QPointF(200, 5), Qt::LeftButton, Qt::NoButton,
                      Qt::NoModifier);
  QApplication::sendEvent(&quit, &press);
  QApplication::sendEvent(&quit, &release);
  EXPECT_EQ(clicks, 1);
  EXPECT_TRUE(quit.isDestructive());
}

}  // namespace
}  // namespace murmurel
