/*
 * Checks the settings window built from the fixture's services. It covers the six tabs with their
 * titles, symbols and accessible names, the fixed 500 by 450 size on every tab, and the Hotkey
 * card's icon. It also checks that the controller keeps one window while that window is open and
 * builds a fresh one after it is closed.
 */
#include "ui/settings/settings_window.h"

#include <QApplication>
#include <QLabel>
#include <QTabBar>
#include <QTabWidget>

#include <gtest/gtest.h>

#include "ui/kit/frosted_section_view.h"
#include "ui/kit/symbol_icons.h"
#include "ui/settings/test_support/settings_fixture.h"

namespace murmurel {
namespace {

class SettingsWindowTest : public testing::SettingsFixture {};

TEST_F(SettingsWindowTest, SixTabsInOrderEachWithItsSymbolAndTheWindowStays500By450InEveryTab) {
  SettingsWindow window(services());
  window.show();
  QTabWidget& tabs = window.tabs();
  const std::vector<std::pair<QString, QString>> expected = {
      {"General", "gear"},          {"Permissions", "lock.shield"}, {"Snippets", "text.quote"},
      {"History", "clock.arrow.circlepath"}, {"Diagnostics", "stethoscope"},  {"About", "info.circle"}};
  ASSERT_EQ(tabs.count(), static_cast<int>(expected.size()));
  for (int i = 0; i < tabs.count(); ++i) {
    SCOPED_TRACE(expected[i].first.toStdString());
    EXPECT_EQ(tabs.tabText(i), expected[i].first);
    EXPECT_EQ(tabs.widget(i)->property("symbol").toString(), expected[i].second);
    EXPECT_EQ(tabs.widget(i)->accessibleName(), expected[i].first);
    // Each tab is made current and events are processed before measuring, so a tab that asked for
    // another size would already show it.
    tabs.setCurrentIndex(i);
    QApplication::processEvents();
    EXPECT_EQ(window.size(), QSize(500, 450));
    // A name the table has no drawing for leaves an empty space where its picture goes.
    for (const SymbolImageView* picture : testing::widgetsOf<SymbolImageView>(*tabs.widget(i))) {
      EXPECT_TRUE(hasSymbol(picture->symbol())) << picture->symbol();
    }
  }
  // The hotkey is a key of this keyboard, not the Mac's Command key.
  const FrostedSectionView* hotkey = nullptr;
  // Looks through the General tab's cards for the one titled Hotkey; if several matched, the last
  // one would win.
  for (const FrostedSectionView* card : testing::widgetsOf<FrostedSectionView>(*tabs.widget(0))) {
    if (card->titleLabel() != nullptr && card->titleLabel()->text() == "Hotkey") hotkey = card;
  }
  ASSERT_NE(hotkey, nullptr);
  ASSERT_NE(hotkey->iconView(), nullptr);
  EXPECT_EQ(hotkey->iconView()->symbol(), "keyboard");
  EXPECT_EQ(window.minimumSize(), QSize(500, 450));
  EXPECT_EQ(window.maximumSize(), QSize(500, 450)) << "the user could resize it";
  // The loop above left the last tab, About, current.
  EXPECT_EQ(tabs.currentIndex(), 5);
  EXPECT_LE(tabs.tabBar()->sizeHint().width(), 500) << "the last tabs are cut off";
}

TEST_F(SettingsWindowTest, OpeningAgainKeepsTheOneWindowAndClosingLetsTheNextOpeningBuildItAnew) {
  SettingsWindowController controller(services());
  EXPECT_EQ(controller.window(), nullptr);
  controller.show();
  // A QPointer turns null when the window is deleted, which is how the closing step below sees
  // that the window was freed.
  QPointer<SettingsWindow> first = controller.window();
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(first->isVisible());
  // A tab other than the first marks this window, so a rebuilt window would show index 0 instead.
  first->tabs().setCurrentIndex(2);

  controller.show();
  EXPECT_EQ(controller.window(), first.data()) << "a second window was made";
  EXPECT_EQ(first->tabs().currentIndex(), 2) << "the open window was rebuilt";
  int visibleSettingsWindows = 0;
  for (QWidget* widget : QApplication::topLevelWidgets()) {
    if (dynamic_cast<SettingsWindow*>(widget) != nullptr && widget->isVisible()) ++visibleSettingsWindows;
  }
  EXPECT_EQ(visibleSettingsWindows, 1);

  first->close();
  // Flushing deferred deletions now makes a deletion scheduled by closing take effect before the
  // checks, not on a later loop turn.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(first.isNull()) << "a closed window stays in memory";
  EXPECT_EQ(controller.window(), nullptr);
  controller.show();
  ASSERT_NE(controller.window(), nullptr);
  EXPECT_EQ(controller.window()->tabs().currentIndex(), 0) << "a new window opens on General";
}

}  // namespace
}  // namespace murmurel
