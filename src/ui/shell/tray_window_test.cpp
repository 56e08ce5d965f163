#include "ui/shell/tray_window.h"

#include <QApplication>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "application/menu_rebuild_id.h"
#include "session/dictation_state.h"
#include "session/session_presentation.h"
#include "ui/onboarding/test_support/onboarding_fakes.h"
#include "ui/shell/tray_icon.h"
#include "ui/status_menu/status_menu.h"
#include "ui/status_menu/test_support/status_menu_fakes.h"
#include "ui/test_support/accessible_controls.h"
#include "ui/test_support/qt_test_application.h"
#include "ui/test_support/qt_widgets_application.h"
#include "ui/test_support/screenshots.h"

namespace murmurel {
namespace {

TEST(MenuRebuildIdTest, ThreeFlagsInOrderJoinedByDashes) {
  struct Case {
    bool microphone, accessibility, ready;
    std::string id;
  };
  const std::vector<Case> cases = {
      {false, false, false, "false-false-false"}, {true, false, false, "true-false-false"},
      {false, true, false, "false-true-false"},   {false, false, true, "false-false-true"},
      {true, true, false, "true-true-false"},     {true, true, true, "true-true-true"},
  };
  for (const Case& c : cases) EXPECT_EQ(menuRebuildId(c.microphone, c.accessibility, c.ready), c.id);
}

TEST(TrayWindowPlacement, ThePopupLiesInTheFreeAreaBesideItsTrayIcon) {
  const QRect area(0, 0, 1280, 1000);  // a panel takes the bottom 24 of a 1024 screen
  const QSize size(260, 300);
  struct Case {
    const char* name;
    QRect icon;
    QPoint at;
  };
  const std::vector<Case> cases = {
      {"under a top panel's icon", QRect(600, 0, 24, 24), QPoint(600, 24)},
      {"above an icon at the bottom", QRect(600, 976, 24, 24), QPoint(600, 676)},
      {"fits exactly below", QRect(600, 676, 24, 24), QPoint(600, 700)},
      {"one pixel short below: above", QRect(600, 677, 24, 24), QPoint(600, 377)},
      {"at the right edge: moved left", QRect(1256, 976, 24, 24), QPoint(1020, 676)},
      {"on a panel past the free area", QRect(1256, 1000, 24, 24), QPoint(1020, 700)},
      {"left of the screen", QRect(-30, 0, 24, 24), QPoint(0, 24)},
  };
  for (const Case& c : cases) EXPECT_EQ(trayPopupPosition(c.icon, size, area), c.at) << c.name;
  // Taller than the free area: the top stays on it.
  EXPECT_EQ(trayPopupPosition(QRect(1256, 976, 24, 24), QSize(260, 1200), area), QPoint(1020, 0));
}

TEST(TrayWindowPlacement, TheWindowOfADesktopWithoutATrayStartsInTheTopRightCorner) {
  EXPECT_EQ(statusWindowPosition(QSize(260, 300), QRect(0, 0, 1280, 1000)), QPoint(1008, 12));
  EXPECT_EQ(statusWindowPosition(QSize(260, 300), QRect(1280, 30, 1920, 1050)), QPoint(2928, 42));
  EXPECT_EQ(statusWindowPosition(QSize(260, 300), QRect(0, 0, 200, 600)), QPoint(0, 12)) << "narrower than it";
}

TEST(TrayWindowTest, TheContentIsBuiltAnewOnlyWhenItsIdentityChanges) {
  testing::ensureOffscreenQtApplication();
  int builds = 0;
  TrayWindow window(
      [&builds] {
        ++builds;
        auto content = std::make_unique<QLineEdit>();
        content->setAccessibleName("Recent entries");
        return content;
      },
      /*asPopup=*/false);

  EXPECT_TRUE(window.refresh(menuRebuildId(true, false, false)));
  QPointer<QWidget> first = window.content();
  // What the content keeps of its own (the recent entries it loaded) stands for its
  // view-local state.
  static_cast<QLineEdit*>(first.data())->setText("loaded");

  // A change of anything else (the dictation state, the progress) keeps the content.
  EXPECT_FALSE(window.refresh(menuRebuildId(true, false, false)));
  EXPECT_EQ(window.content(), first.data());
  EXPECT_EQ(builds, 1);

  // Accessibility granted while the window is open: a new content, starting empty.
  EXPECT_TRUE(window.refresh(menuRebuildId(true, true, false)));
  EXPECT_TRUE(first.isNull());
  ASSERT_NE(window.content(), nullptr);
  EXPECT_EQ(static_cast<QLineEdit*>(window.content())->text(), "");
  EXPECT_EQ(window.identity(), "true-true-false");
  EXPECT_EQ(builds, 2);
  EXPECT_EQ(window.width(), TrayWindow::kWidth);
}

// A content of the stand-in's shape: the state in words and a button of its own, which
// has the keyboard focus.
class WordsAndButtonContent final : public QWidget {
 public:
  WordsAndButtonContent() {
    setAccessibleName("Status");
    auto* column = new QVBoxLayout(this);
    auto* words = new QLabel("Starting…", this);
    words->setAccessibleName("Status words");
    column->addWidget(words);
    button_ = new QPushButton("Quit", this);
    button_->setAccessibleName("Quit");
    column->addWidget(button_);
  }
  QPushButton& button() { return *button_; }

 private:
  QPushButton* button_;
};

TEST(TrayWindowQuitKey, CtrlQQuitsOnceWhileTheWindowHasTheKeyboardWhateverItHoldsAndNeverOtherwise) {
  if (!testing::ensureWidgetsApplication()) GTEST_SKIP() << "another Qt application runs in this process";
  testing::OnboardingRig rig;
  testing::FakeStatusMenuSource source;
  source.current.hasMicrophonePermission = true;
  source.current.hasAccessibilityPermission = true;
  source.current.lifecycle = LocalModelLifecycleState::ready;
  int quits = 0;
  StatusMenuActions actions;
  actions.quit = [&quits] { ++quits; };
  // Which content the window builds next: "menu" (the status menu, ready or setup
  // incomplete as the session says) or "words".
  std::string kind = "menu";
  WordsAndButtonContent* words = nullptr;
  auto factory = [&]() -> std::unique_ptr<QWidget> {
    if (kind == "words") {
      auto made = std::make_unique<WordsAndButtonContent>();
      words = made.get();
      return made;
    }
    return std::make_unique<StatusMenu>(source, rig.permissions, actions);
  };
  // Typed as the keyboard types it: Control down, Q, Control up, shortcuts first.
  auto type = [](QWidget& to, Qt::Key key, Qt::KeyboardModifiers modifiers) {
    QTest::keyClick(&to, key, modifiers);
    QApplication::processEvents();
  };
  // A popup has the keyboard while it is the open popup; a window while it is active.
  auto activate = [](QWidget& window) {
    return testing::runEventsUntil([&] {
      return QApplication::activePopupWidget() == &window || QApplication::activeWindow() == &window;
    });
  };

  for (const bool asPopup : {false, true}) {
    SCOPED_TRACE(asPopup ? "the tray's popup" : "the window of a desktop without a tray");
    quits = 0;
    kind = "menu";
    source.current.hasMicrophonePermission = true;
    TrayWindow window(factory, asPopup, [&quits] { ++quits; });
    window.refresh(menuRebuildId(true, true, true));
    window.present(QRect(600, 0, 24, 24));
    ASSERT_TRUE(activate(window));

    struct Step {
      const char* content;
      const char* shows;  // a control only that content has
      std::function<void()> rebuild;
    };
    const std::vector<Step> steps = {
        {"the ready status menu", "Recent Transcriptions", [] {}},
        {"the setup-incomplete view", "Fix Setup",
         [&] {
           source.current.hasMicrophonePermission = false;
           ASSERT_TRUE(window.refresh(menuRebuildId(false, true, true)));
         }},
        {"a content with a focused button of its own", "Status words",
         [&] {
           kind = "words";
           ASSERT_TRUE(window.refresh("words"));
           words->button().setFocus();
           ASSERT_EQ(QApplication::focusWidget(), &words->button());
         }},
    };
    int expected = 0;
    for (const Step& step : steps) {
      SCOPED_TRACE(step.content);
      // Built anew while the window is open: it keeps the keyboard, and the key still
      // reaches the quit.
      step.rebuild();
      ASSERT_NE(window.content(), nullptr);
      EXPECT_TRUE(QApplication::activePopupWidget() == &window || QApplication::activeWindow() == &window)
          << "the window lost the keyboard";
      const QWidget* mark = testing::findControl(*window.content(), step.shows);
      EXPECT_TRUE(mark != nullptr && mark->isVisible()) << step.shows << " is not on screen";
      QWidget& focused = QApplication::focusWidget() != nullptr ? *QApplication::focusWidget() : window;
      type(focused, Qt::Key_Q, Qt::NoModifier);
      type(focused, Qt::Key_W, Qt::ControlModifier);
      EXPECT_EQ(quits, expected) << "a key other than Ctrl+Q quit";
      type(focused, Qt::Key_Q, Qt::ControlModifier);
      EXPECT_EQ(quits, ++expected);
    }
    EXPECT_EQ(window.buildCount(), 3);

    // Another window of the application has the keyboard: its Ctrl+Q is not the tray
    // window's, even while that one stays on screen.
    if (!asPopup) {
      QWidget other;
      other.setAccessibleName("Settings");
      other.show();
      other.activateWindow();
      ASSERT_TRUE(activate(other));
      ASSERT_TRUE(window.isVisible());
      type(other, Qt::Key_Q, Qt::ControlModifier);
      EXPECT_EQ(quits, expected);
    }
    // Hidden, it hears nothing.
    window.hide();
    QApplication::processEvents();
    type(window, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, expected);
  }
}

TEST(TrayIconTest, TheIconAndTooltipFollowReadinessAndState) {
  testing::ensureOffscreenQtApplication();
  struct Case {
    bool ready;
    DictationState state;
    std::string toolTip;
  };
  const std::vector<Case> cases = {
      {false, DictationState::recording(), "Murmurel — Install the local models"},
      {true, DictationState::idle(), "Murmurel — Ready"},
      {true, DictationState::recording(), "Murmurel — Recording…"},
      {true, DictationState::processing(), "Murmurel — Processing…"},
      {true, DictationState::error("No audio"), "Murmurel — No audio"},
      {true, DictationState::notReady("Local models need attention"), "Murmurel — Local models need attention"},
  };
  TrayIcon icon;
  for (const Case& c : cases) {
    icon.update(c.ready, c.state, "Install the local models");
    EXPECT_EQ(icon.iconName(), trayIconName(c.ready, c.state)) << describe(c.state);
    EXPECT_EQ(icon.toolTip().toStdString(), c.toolTip);
    // Something is drawn even where the desktop has no icon theme.
    EXPECT_FALSE(TrayIcon::iconFor(icon.iconName()).isNull());
  }
}

}  // namespace
}  // namespace murmurel
