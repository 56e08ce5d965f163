#include "ui/shell/tray_window.h"

#include <QLineEdit>
#include <QPointer>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "application/menu_rebuild_id.h"
#include "session/dictation_state.h"
#include "session/session_presentation.h"
#include "ui/shell/tray_icon.h"
#include "ui/test_support/qt_test_application.h"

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
